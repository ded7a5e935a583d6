/*
 * Reads and writes the RFC 3339 form of a Time. ParseRFC3339 checks the fixed-width date and time
 * by position, then an optional fraction and a required zone, and turns the wall-clock fields into
 * UTC seconds by subtracting the offset, which it keeps. FormatRFC3339 adds the offset back before
 * splitting into civil fields, sharing the civil arithmetic and fraction text with the plain form.
 */
#include "platform/time/rfc3339.h"

#include <fmt/format.h>

#include "platform/time/internal/civil.h"
#include "platform/time/internal/fraction.h"

namespace platform::time {
namespace {

// Reads n digits at text[pos]; false when one is not a digit or the text ends first.
inline bool digits(std::string_view text, size_t pos, size_t n, unsigned& out) {
  if (pos + n > text.size()) return false;
  unsigned v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    // In unsigned arithmetic a byte below '0' wraps to a huge value, so the single d > 9 test
    // rejects bytes on both sides of the digit range.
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
  // Faults are or-ed in rather than returned, so the caller tests all fields once; a value
  // returned for a bad pair must not be used before that test.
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
  // Only hours and minutes are written: -19800 gives "-05:30".
  char sign = offset < 0 ? '-' : '+';
  int32_t abs = offset < 0 ? -offset : offset;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, abs / 3600, abs / 60 % 60);
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view text) {
  // Twenty characters is the shortest accepted form, "YYYY-MM-DDTHH:MM:SSZ", and checking it first
  // keeps the fixed positions 0 to 18 read below inside the text; only an upper-case 'T' is
  // accepted.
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
  // ValidDate refuses days the month lacks, such as February 29 of 2026.
  if (month < 1 || month > 12 || day < 1 ||
      !internal::ValidDate(year, static_cast<int>(month), static_cast<int>(day)) || hour > 23 ||
      minute > 59 || second > 59) {
    return Fail(Error(fmt::format("parsing time \"{}\": field out of range", text)));
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Each digit is weighted by its place: ".01" adds 0 × 100000000 and then 1 × 10000000, giving
    // 10000000 ns; after the ninth digit scale is 0, so later digits are read but add nothing.
    int32_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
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
    // digits checks that pos+3 fits, the size test makes text[pos+3] readable before it is
    // compared with ':', and the second digits call needs the text to reach pos+6, so "+0200"
    // fails here.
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
  const int64_t local = internal::SecondsFromCivil(
      year, static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour),
      static_cast<int>(minute), static_cast<int>(second));
  // The fields are wall-clock time in the given offset: "2026-09-15T12:00:00+02:00" gives
  // 1789473600 − 7200 = 1789466400, and 7200 is kept for writing.
  return Time{local - offset, nanos, offset};
}

std::string FormatRFC3339(const Time& t) {
  // Adding the offset shows that zone's wall clock; CivilFromSeconds floors, so negative seconds
  // still give a time of day from 00:00:00 to 23:59:59.
  const internal::Civil c = internal::CivilFromSeconds(t.seconds + t.offset);
  std::string out;
  out.reserve(36);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month,
                 c.day, c.hour, c.minute, c.second);
  internal::AppendFraction(out, t.nanos);
  appendOffset(out, t.offset);
  return out;
}

std::string FormatRFC3339UTCSeconds(const Time& t) {
  // Only the whole UTC seconds are used, so 12:34:56.999 at any offset prints as 12:34:56, never
  // rounded up.
  const internal::Civil c = internal::CivilFromSeconds(t.seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

}  // namespace platform::time
