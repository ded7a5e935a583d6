/*
 * Keeps UTC instants as whole seconds plus nanoseconds and converts them to and from civil dates
 * with its own day arithmetic; UnixFromCivil and FormatTime build on these helpers, and FormatTime
 * floors the seconds into a day count and a time of day before printing.
 */
#include "platform/timefmt.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace platform {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Days since 1970-01-01 of a civil date, and back (Howard Hinnant's algorithms).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Counting years from March puts February's leap day at the year's end; January and February
  // belong to the previous such year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days before the month in a March-based year: March gives (0+2)/5 = 0, April (153+2)/5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 Gregorian years are 146097 days. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe
  // 135080, and 4 × 146097 + 135080 = 719468, so the result is day 0.
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  // Subtracting 146096 first makes the division floor for negative counts, so dates before year 0
  // land in the right era.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Removes leap days so the division by 365 yields the year within the era; day 0 gives 369, i.e.
  // 1970 after the era and the January shift are added.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Rounds toward negative infinity: floorDiv(-1, 86400) is 0 − 1 = -1, where plain division gives
// 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Time Now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

Time Add(Time t, std::chrono::nanoseconds d) {
  int64_t n = d.count();
  int64_t secs = t.seconds + n / kNanosPerSecond;
  int64_t nanos = t.nanos + n % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --secs;
  } else if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    ++secs;
  }
  return Time{secs, static_cast<int32_t>(nanos)};
}

std::chrono::nanoseconds Sub(Time a, Time b) {
  __int128 diff =
      static_cast<__int128>(a.seconds - b.seconds) * kNanosPerSecond + (a.nanos - b.nanos);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (diff > kMax) return std::chrono::nanoseconds(kMax);
  if (diff < kMin) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(static_cast<int64_t>(diff));
}

int64_t UnixFromCivil(int64_t year, int month, int day, int hour, int minute, int second) {
  return daysFromCivil(year, month, day) * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 +
         second;
}

bool ValidDate(int64_t year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int limit = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= limit;
}

std::string FormatTime(Time t) {
  int64_t days = floorDiv(t.seconds, 86400);
  int64_t rest = t.seconds - days * 86400;
  int64_t year = 0;
  int month = 0, day = 0;
  civilFromDays(days, year, month, day);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", year, month, day,
                                rest / 3600, rest / 60 % 60, rest % 60);
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += " +0000 UTC";
  return out;
}

}  // namespace platform
