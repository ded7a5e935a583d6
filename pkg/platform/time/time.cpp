/*
 * Reads the wall clock in UTC or with the local zone's offset, and does arithmetic on Time: Add
 * moves an instant and keeps its offset, Sub measures between instants ignoring offsets, and the
 * calendar functions forward to the civil helpers.
 */
#include "platform/time/time.h"

#include <time.h>

#include <limits>

#include "platform/time/internal/civil.h"

namespace platform::time {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

timespec clockNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

}  // namespace

Time Now() {
  const timespec ts = clockNow();
  return Unix(static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec));
}

Time NowLocal() {
  const timespec ts = clockNow();
  tm local{};
  const time_t sec = ts.tv_sec;
  ::localtime_r(&sec, &local);
  // tm_gmtoff, filled by localtime_r, is the local zone's offset east of UTC at that instant; the
  // seconds themselves stay UTC.
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec),
              static_cast<int32_t>(local.tm_gmtoff)};
}

Time Add(Time t, std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  int64_t secs = t.seconds + n / kNanosPerSecond;
  // Division and remainder truncate toward zero, so nanos lies from -999999999 to 1999999998 and
  // one carry fixes it: Unix(10,100) plus -200 ns gives -100, hence 999999900 with secs 9.
  int64_t nanos = t.nanos + n % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --secs;
  } else if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    ++secs;
  }
  return Time{secs, static_cast<int32_t>(nanos), t.offset};
}

std::chrono::nanoseconds Sub(Time a, Time b) {
  // The 128-bit product holds gaps beyond the roughly 292 years an int64 nanosecond count spans;
  // year 1 to 1970 already exceeds it and clamps.
  const __int128 diff =
      static_cast<__int128>(a.seconds - b.seconds) * kNanosPerSecond + (a.nanos - b.nanos);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (diff > kMax) return std::chrono::nanoseconds(kMax);
  if (diff < kMin) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(static_cast<int64_t>(diff));
}

int64_t UnixFromCivil(int64_t year, int month, int day, int hour, int minute, int second) {
  return internal::SecondsFromCivil(year, month, day, hour, minute, second);
}

bool ValidDate(int64_t year, int month, int day) { return internal::ValidDate(year, month, day); }

}  // namespace platform::time
