// The address test behind the list: dotted-decimal IPv4 and the RFC 4291 IPv6 text forms,
// of which only the IPv4-mapped ones are kept.
#include <algorithm>
#include <cstring>

#include "abuseipdb/abuseipdb_internal.h"

namespace abuseipdb {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly four fields of one to three digits, each at most 255, no leading zero.
bool parseIPv4(std::string_view s, uint8_t* out) {
  size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    unsigned value = 0;
    while (i < s.size() && i - start < 3 && isDigit(s[i])) value = value * 10 + (s[i++] - '0');
    size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return false;
    out[field] = static_cast<uint8_t>(value);
  }
  return i == s.size();
}

// RFC 4291 section 2.2 text forms: groups of one to four hex digits, at most one "::" standing
// for at least one zero group, optionally a dotted-decimal IPv4 address as the last 32 bits.
bool parseIPv6(std::string_view s, std::array<uint8_t, 16>& ip) {
  ip.fill(0);
  int ellipsis = -1;
  int i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
  }
  while (!s.empty() && i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int h = hexValue(s[off]);
      if (h < 0) break;
      if (off > 3) return false;
      acc = (acc << 4) | static_cast<uint32_t>(h);
    }
    if (off == 0) return false;
    if (off < s.size() && s[off] == '.') {
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return false;
      if (!parseIPv4(s, &ip[i])) return false;
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = i;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) {
      ip[j + n] = ip[j];
      ip[j] = 0;
    }
  } else if (ellipsis >= 0) {
    return false;
  }
  return true;
}

}  // namespace

bool ipv4Address(std::string_view text, std::array<uint8_t, 4>& out) {
  if (text.find(':') == std::string_view::npos) return parseIPv4(text, out.data());
  std::array<uint8_t, 16> ip;
  if (!parseIPv6(text, ip)) return false;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.data(), kMappedPrefix, sizeof kMappedPrefix) != 0) return false;
  std::copy(ip.begin() + 12, ip.end(), out.begin());
  return true;
}

}  // namespace abuseipdb
