// Instants over the whole range of four-digit years, with nanosecond precision and the zone
// offset they were read or taken in; the clock and the arithmetic over them. Their text forms
// are in rfc3339.h and format.h.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform::time {

// 0001-01-01T00:00:00Z in seconds since the Unix epoch: the zero time.
inline constexpr int64_t kZeroTimeUnix = -62135596800;

// An instant: whole seconds since 1970-01-01 00:00:00 UTC and the nanoseconds within that
// second (0 to 999999999), with the zone offset it is shown in (seconds east of UTC, 0 for
// UTC). A time read from outside keeps the offset it was written with, so writing it again
// gives the same text. Value-initialised it is the zero time in UTC, see ZeroTime().
struct Time {
  int64_t seconds = kZeroTimeUnix;
  int32_t nanos = 0;
  int32_t offset = 0;

  // The zero time (whatever the offset): the time given for a missing or unreadable text.
  bool IsZero() const { return seconds == kZeroTimeUnix && nanos == 0; }
  // Ordered by instant, then offset; equal only with the same instant and the same offset.
  auto operator<=>(const Time&) const = default;
};

inline Time ZeroTime() { return Time{}; }
// The instant `seconds` (+ `nanos`) after the Unix epoch, in UTC.
inline Time Unix(int64_t seconds, int32_t nanos = 0) { return Time{seconds, nanos, 0}; }

// The wall clock now, in UTC.
Time Now();

// The wall clock now, in the local zone (its offset from the zone database).
Time NowLocal();

// The instant moved by `d` (may be negative), in the same offset.
Time Add(Time t, std::chrono::nanoseconds d);

// a - b in nanoseconds, whatever their offsets, saturated at the limits of a 64-bit count.
std::chrono::nanoseconds Sub(Time a, Time b);

// Seconds since the epoch of a civil date and time in UTC; the fields are not range-checked.
int64_t UnixFromCivil(int64_t year, int month, int day, int hour, int minute, int second);

// Whether the day exists in that month of that year (proleptic Gregorian calendar).
bool ValidDate(int64_t year, int month, int day);

}  // namespace platform::time
