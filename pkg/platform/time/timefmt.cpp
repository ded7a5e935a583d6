/*
 * UTC instants in the platform namespace, held without an offset: reading the clock, Add and Sub
 * with nanosecond carry and saturation, civil-date conversion and the plain text form, all
 * calendar work going through the civil helpers.
 */
#include "platform/time/timefmt.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

#include "platform/time/internal/civil.h"

namespace platform {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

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
  // One carry is enough, since the sum of nanos and the remainder lies within a second of the
  // range 0..999999999.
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
  return civil::DaysFromCivil(year, month, day) * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 +
         second;
}

bool ValidDate(int64_t year, int month, int day) { return civil::ValidDate(year, month, day); }

std::string FormatTime(Time t) {
  int64_t days = civil::FloorDays(t.seconds);
  // rest is 0..86399 because days is floored: seconds -1 gives days -1 and rest 86399, printed as
  // 1969-12-31 23:59:59.
  int64_t rest = t.seconds - days * 86400;
  int64_t year = 0;
  int month = 0, day = 0;
  civil::CivilFromDays(days, year, month, day);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", year, month, day,
                                rest / 3600, rest / 60 % 60, rest % 60);
  if (t.nanos != 0) {
    // Padding to nine digits before cutting zeros keeps the place value: 1000 ns prints as
    // ".000001", not ".1".
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += " +0000 UTC";
  return out;
}

}  // namespace platform
