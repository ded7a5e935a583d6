#include "platform/time/rfc3339.h"

#include <fmt/format.h>
#include <time.h>

#include <limits>

#include "platform/time/internal/civil.h"

namespace platform {
namespace {

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil civilFromUnix(int64_t sec) {
  int64_t days = civil::FloorDays(sec);
  int64_t rem = sec - days * 86400;
  Civil c;
  int month = 0, day = 0;
  civil::CivilFromDays(days, c.year, month, day);
  c.month = static_cast<unsigned>(month);
  c.day = static_cast<unsigned>(day);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem / 60 % 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

// Reads n digits at text[pos]; false when one is not a digit or the text ends first.
inline bool digits(std::string_view text, size_t pos, size_t n, unsigned& out) {
  if (pos + n > text.size()) return false;
  unsigned v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    unsigned d = static_cast<unsigned char>(text[i]) - static_cast<unsigned>('0');
    if (d > 9) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// The number of two digits at p; sets `bad` when either is not a digit.
[[gnu::always_inline]] inline unsigned twoDigits(const unsigned char* p, unsigned& bad) {
  const unsigned a = p[0] - static_cast<unsigned>('0');
  const unsigned b = p[1] - static_cast<unsigned>('0');
  bad |= (a > 9) | (b > 9);
  return a * 10 + b;
}

Error parseError(std::string_view text) {
  return Error(fmt::format("parsing time \"{}\" as RFC 3339: cannot parse", text));
}

void appendOffset(std::string& out, int32_t offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  int32_t abs = offset < 0 ? -offset : offset;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, abs / 3600, abs / 60 % 60);
}

}  // namespace

ZonedTime NowZoned() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  time_t sec = ts.tv_sec;
  localtime_r(&sec, &local);
  return ZonedTime{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec),
              static_cast<int32_t>(local.tm_gmtoff)};
}

Result<ZonedTime> ParseRFC3339(std::string_view text) {
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return Fail(parseError(text));
  }
  // The fixed-width fields, read without a check per digit; `bad` collects any non-digit.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  unsigned bad = 0;
  const unsigned year = twoDigits(p, bad) * 100 + twoDigits(p + 2, bad);
  const unsigned month = twoDigits(p + 5, bad), day = twoDigits(p + 8, bad);
  const unsigned hour = twoDigits(p + 11, bad), minute = twoDigits(p + 14, bad);
  const unsigned second = twoDigits(p + 17, bad);
  if (bad) return Fail(parseError(text));
  if (month < 1 || month > 12 || day < 1 ||
      !civil::ValidDate(year, static_cast<int>(month), static_cast<int>(day)) || hour > 23 || minute > 59 ||
      second > 59) {
    return Fail(Error(fmt::format("parsing time \"{}\": field out of range", text)));
  }
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    int32_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nsec += (text[pos] - '0') * scale;
      scale /= 10;  // digits past the ninth add 0
      ++pos;
    }
    if (pos == start) return Fail(parseError(text));
  }
  int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    unsigned oh, om;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om)) {
      return Fail(parseError(text));
    }
    if (oh > 23 || om > 59) {
      return Fail(Error(fmt::format("parsing time \"{}\": time zone offset out of range", text)));
    }
    offset = static_cast<int32_t>(oh * 3600 + om * 60);
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return Fail(parseError(text));
  }
  if (pos != text.size()) return Fail(parseError(text));
  int64_t local = civil::DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day)) * 86400 + int64_t{hour} * 3600 +
                  int64_t{minute} * 60 + second;
  return ZonedTime{local - offset, nsec, offset};
}

std::string FormatRFC3339(const ZonedTime& t) {
  Civil c = civilFromUnix(t.unix_sec + t.offset_sec);
  std::string out;
  out.reserve(36);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month,
                 c.day, c.hour, c.minute, c.second);
  if (t.nsec != 0) {
    std::string frac = fmt::format("{:09}", t.nsec);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  appendOffset(out, t.offset_sec);
  return out;
}

std::string FormatRFC3339UTCSeconds(const ZonedTime& t) {
  Civil c = civilFromUnix(t.unix_sec);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

int64_t SubNanos(const ZonedTime& a, const ZonedTime& b) {
  __int128 d = static_cast<__int128>(a.unix_sec - b.unix_sec) * 1000000000 + (a.nsec - b.nsec);
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace platform
