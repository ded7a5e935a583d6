// The front of the blocklist pipeline and the ruleset file.
//
// The body is parsed in place: each kept text is moved to the front of the body's own buffer,
// texts joined by '\n', so a list of a million entries costs no more than the body itself.
// Both file writers sort 8-byte references into that buffer; the existing file is compared
// with the new rendering in chunks, and a changed file is replaced by rename, so readers never
// see a part of one.
#include "abuseipdb/abuseipdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>

#include "abuseipdb/abuseipdb_internal.h"
#include "platform/http/http_client.h"
#include "platform/text/template.h"

namespace abuseipdb {

platform::CommandRunner execCommand = platform::RunCommand;
platform::PathLookup lookPath = platform::LookPath;

namespace {

namespace tt = platform::text_template;

constexpr char kNftRulesetText[] =
    "table inet filter {\n\tset {{ .FilterName }} {\n\t\ttype ipv4_addr\n\t\tflags interval\n\t}\n"
    "\tchain {{ .ChainName }} {\n\t\ttype filter hook input priority -5; policy accept;\n\t}\n}\n"
    "flush chain inet filter {{ .ChainName }}\n"
    "add rule inet filter {{ .ChainName }} ip saddr @{{ .FilterName }} counter drop\n"
    "flush set inet filter {{ .FilterName }}\n"
    "{{ if .Elements }}\n"
    "add element inet filter {{ .FilterName }} { {{ .Elements }} }\n"
    "{{ end }}\n";
static_assert(sizeof(kNftRulesetText) - 1 == 417);

// Parsed before main runs; the text is fixed, so a failure is a build fault and stops at once.
// NOLINTNEXTLINE(cert-err58-cpp): an allocation failure before main cannot be handled anyway.
const tt::Template nftRuleset = tt::Template::MustParse("nftRuleset", kNftRulesetText);

// The package's HTTP client settings: 30 seconds for the whole exchange, gzip undone, at most
// 10 requests in a row (a tenth redirect fails), no header of our own. Off 200 only an excerpt
// of the body is read.
constexpr long kRequestTimeoutMs = 30000;
constexpr int kMaxRedirects = 9;
constexpr size_t kExcerptBytes = 512;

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

// The length of the white-space character that `s` starts (front) or ends (!front) with, or 0.
size_t spaceAt(std::string_view s, bool front) {
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  char c = front ? s.front() : s.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (static_cast<unsigned char>(c) < 0x80) return 0;
  for (std::string_view w : kWide) {
    if (front ? s.starts_with(w) : s.ends_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (size_t n = spaceAt(text, true)) text.remove_prefix(n);
  while (size_t n = spaceAt(text, false)) text.remove_suffix(n);
  return text;
}

bool ipv4Address(std::string_view text, std::array<uint8_t, 4>& out) {
  if (text.find(':') == std::string_view::npos) return parseIPv4(text, out.data());
  std::array<uint8_t, 16> ip;
  if (!parseIPv6(text, ip)) return false;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.data(), kMappedPrefix, sizeof kMappedPrefix) != 0) return false;
  std::copy(ip.begin() + 12, ip.end(), out.begin());
  return true;
}

AddressList::Iterator& AddressList::Iterator::operator++() {
  const char* next = current_.data() + current_.size();
  if (next == end_) {
    current_ = std::string_view(end_, end_);
    return *this;
  }
  ++next;  // the '\n' between entries
  const void* nl = std::memchr(next, '\n', static_cast<size_t>(end_ - next));
  const char* stop = nl ? static_cast<const char*>(nl) : end_;
  current_ = std::string_view(next, static_cast<size_t>(stop - next));
  return *this;
}

AddressList::Iterator AddressList::begin() const {
  const char* end = texts_.data() + texts_.size();
  if (count_ == 0) return Iterator(std::string_view(end, end), end);
  size_t nl = texts_.find('\n');
  return Iterator(std::string_view(texts_).substr(0, nl), end);
}

AddressList::Iterator AddressList::end() const {
  const char* end = texts_.data() + texts_.size();
  return Iterator(std::string_view(end, end), end);
}

AddressList ParseBlocklistResponse(std::string body) {
  AddressList list;
  char* base = body.data();
  size_t size = body.size();
  size_t write = 0;  // never passes the start of the piece being read
  size_t start = 0;
  std::array<uint8_t, 4> ignored;
  while (true) {
    const void* comma = std::memchr(base + start, ',', size - start);
    size_t stop = comma ? static_cast<size_t>(static_cast<const char*>(comma) - base) : size;
    std::string_view piece = trimSpace(std::string_view(base + start, stop - start));
    if (!piece.empty() && ipv4Address(piece, ignored)) {
      // Every earlier piece ended at a comma, which pays for the '\n' written in its place.
      if (list.count_ > 0) base[write++] = '\n';
      std::memmove(base + write, piece.data(), piece.size());
      write += piece.size();
      ++list.count_;
    }
    if (!comma) break;
    start = stop + 1;
  }
  body.resize(write);
  list.texts_ = std::move(body);
  return list;
}

void TextRefs::Add(std::string_view text) {
  const char* p = text.data();
  std::less<const char*> before;
  uint64_t offset = !before(p, first_.data()) && before(p, first_.data() + first_.size())
                        ? static_cast<uint64_t>(p - first_.data())
                        : first_.size() + static_cast<uint64_t>(p - second_.data());
  refs_.push_back(offset << 8 | text.size());
}

std::string_view TextRefs::text(uint64_t ref) const {
  uint64_t offset = ref >> 8;
  size_t length = ref & 0xff;
  const char* p =
      offset < first_.size() ? first_.data() + offset : second_.data() + (offset - first_.size());
  return std::string_view(p, length);
}

namespace {

// A text's place in the sort: its first 12 characters packed 5 bits each, most significant
// first, by their rank among the characters an address text is made of (0 after its end), so
// keys order like the texts' first 12 bytes; texts longer than that compare the rest.
struct Keyed {
  uint64_t key;
  uint64_t ref;
};

constexpr size_t kKeyChars = 12;

constexpr std::array<uint8_t, 256> kRank = [] {
  std::array<uint8_t, 256> rank{};
  const char order[] = ".0123456789:ABCDEFabcdef";
  for (size_t i = 0; order[i] != '\0'; ++i)
    rank[static_cast<unsigned char>(order[i])] = static_cast<uint8_t>(i + 1);
  return rank;
}();

uint64_t sortKey(std::string_view t) {
  uint64_t key = 0;
  for (size_t i = 0; i < kKeyChars; ++i) {
    key = key << 5 | (i < t.size() ? kRank[static_cast<unsigned char>(t[i])] : 0u);
  }
  return key << 4;
}

}  // namespace

// In-place most-significant-digit-first radix sort of the pairs on their keys (American flag
// sort), two characters (10 bits) a level, a comparison sort for small buckets, and a
// comparison of the characters after the key where keys are equal.
template <typename Tail>
static void sortKeyed(Keyed* a, size_t n, int shift, const Tail& tail) {
  auto less = [&](const Keyed& x, const Keyed& y) {
    if (x.key != y.key) return x.key < y.key;
    return tail(x.ref) < tail(y.ref);
  };
  constexpr int kBits = 10;
  constexpr size_t kBuckets = size_t{1} << kBits;
  if (n < 256 || shift < 0) {
    std::sort(a, a + n, less);
    return;
  }
  auto digit = [shift](const Keyed& k) {
    return static_cast<size_t>(k.key >> shift) & (kBuckets - 1);
  };
  size_t count[kBuckets] = {0};
  for (size_t i = 0; i < n; ++i) ++count[digit(a[i])];
  size_t start[kBuckets], next[kBuckets];
  size_t sum = 0;
  for (size_t b = 0; b < kBuckets; ++b) {
    start[b] = next[b] = sum;
    sum += count[b];
  }
  for (size_t b = 0; b < kBuckets; ++b) {
    size_t end = start[b] + count[b];
    while (next[b] < end) {
      Keyed v = a[next[b]];
      size_t d = digit(v);
      while (d != b) {
        std::swap(v, a[next[d]++]);
        d = digit(v);
      }
      a[next[b]++] = v;
    }
  }
  for (size_t b = 0; b < kBuckets; ++b) {
    if (count[b] > 1) sortKeyed(a + start[b], count[b], shift - kBits, tail);
  }
}

void TextRefs::SortUnique() {
  std::vector<Keyed> keyed;
  keyed.reserve(refs_.size());
  for (uint64_t ref : refs_) keyed.push_back({sortKey(text(ref)), ref});
  refs_ = {};
  auto tail = [this](uint64_t ref) {
    std::string_view t = text(ref);
    return t.substr(std::min(kKeyChars, t.size()));
  };
  sortKeyed(keyed.data(), keyed.size(), 64 - 10, tail);
  refs_.reserve(keyed.size());
  for (size_t i = 0; i < keyed.size(); ++i) {
    if (i > 0 && keyed[i].key == keyed[i - 1].key && tail(keyed[i].ref) == tail(keyed[i - 1].ref)) {
      continue;
    }
    refs_.push_back(keyed[i].ref);
  }
}

TextRefs normalizeBadIps(const AddressList& ips) {
  TextRefs out(ips.storage());
  out.Reserve(ips.size());
  for (std::string_view ip : ips) out.Add(ip);
  out.SortUnique();
  return out;
}

platform::Result<std::string> FetchBlocklist(const quarl::Config& config) {
  platform::http::Request request;
  request.url = config.QuorvaneApi.BaseUrl + "/v2/ip-block-list/list-ips/";
  request.timeout_ms = kRequestTimeoutMs;
  request.max_redirects = kMaxRedirects;
  request.accept_gzip = true;
  request.body_limit = [](long status) {
    return status == 200 ? static_cast<size_t>(-1) : kExcerptBytes;
  };
  auto response = platform::http::Do(request);
  if (!response) return platform::Fail(response.error());
  if (response->status != 200) {
    return platform::Fail("fetching blocklist: unexpected status " + response->status_text + ": " +
                          std::string(trimSpace(response->body)));
  }
  if (!response->body_status) return platform::Fail(response->body_status.error());
  return std::move(response->body);
}

platform::Result<bool> CreateBlocklistFileOnDisk(const quarl::Config& config,
                                                 const AddressList& ips) {
  TextRefs elements = normalizeBadIps(ips);
  const auto& settings = config.BadIpBlocklist;
  const tt::Field data[] = {
      {"FilterName", tt::Value::Text(settings.NftFilterName)},
      {"ChainName", tt::Value::Text(settings.NftChainName)},
      {"Elements",
       tt::Value::Joined(tt::Items(elements.size(), [&](size_t i) { return elements.Next(i); }),
                         ", ")},
  };
  std::string rendered;
  if (auto s = nftRuleset.Render(data, rendered); !s) return platform::Fail(s.error());
  elements = TextRefs({});
  return writeFileIfChanged(settings.ListFilePath, rendered);
}

namespace {

// Whether the file at `path` holds exactly `content`, read in chunks so a large file is not
// held twice. Any failure to read counts as a difference.
bool fileHolds(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0;
  if (same && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) != content.size()) {
    same = false;
  }
  static constexpr size_t kChunk = 1 << 16;
  std::string buf(kChunk, '\0');
  size_t pos = 0;
  while (same) {
    ssize_t n = ::read(fd, buf.data(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      same = false;
    } else if (n == 0) {
      same = pos == content.size();
      break;
    } else {
      size_t got = static_cast<size_t>(n);
      same = got <= content.size() - pos && std::memcmp(buf.data(), content.data() + pos, got) == 0;
      pos += got;
    }
  }
  ::close(fd);
  return same;
}

uint32_t randomNumber() {
  static std::mt19937 generator{std::random_device{}()};
  return static_cast<uint32_t>(generator());
}

}  // namespace

platform::Result<bool> writeFileIfChanged(const std::string& path, std::string_view content) {
  if (fileHolds(path, content)) return false;
  if (auto s = writeFileAtomic(path, content); !s) return platform::Fail(s.error());
  return true;
}

platform::Status writeFileAtomic(const std::string& path, std::string_view content) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string prefix = (dir == "/" ? "" : dir) + "/." + base + ".tmp";

  constexpr int kAttempts = 10000;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kAttempts && fd < 0; ++attempt) {
    tmp = prefix + std::to_string(randomNumber());
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST)
      return platform::Fail(platform::PosixError("open " + tmp, errno));
  }
  if (fd < 0) return platform::Fail(platform::PosixError("open " + prefix + "*", EEXIST));

  // From here on every failure closes and removes the temporary file.
  auto failed = [&](const std::string& op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return platform::Fail(platform::PosixError(op, err));
  };
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write " + tmp, errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return failed("sync " + tmp, errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return failed("close " + tmp, errno);
  if (::chmod(tmp.c_str(), 0644) != 0) return failed("chmod " + tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed("rename " + tmp + " " + path, errno);
  return {};
}

platform::Status ApplyBlocklist(const quarl::Config& config) {
  const std::string& path = config.BadIpBlocklist.ListFilePath;
  platform::ProcessOutput run =
      execCommand(platform::Command{"nft", {"-f", path}, {}}, platform::Capture::kCombined);
  if (run.status) return {};
  return platform::Fail(platform::Error::WithCause(
      "nft -f " + path + ": " + run.status.error().message() + "\n" + run.output,
      run.status.error()));
}

}  // namespace abuseipdb
