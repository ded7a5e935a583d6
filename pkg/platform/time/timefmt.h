// Instants in UTC over the whole range of four-digit years, with nanosecond precision, and
// their plain text form "2025-09-01 02:00:03.5 +0000 UTC" used by messages and logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace platform {

// An instant: whole seconds since 1970-01-01 00:00:00 UTC and the nanoseconds within that
// second (0 to 999999999). Value-initialised it is the zero instant, see ZeroTime().
struct Time {
  int64_t seconds = kZeroSeconds;
  int32_t nanos = 0;

  // Seconds from the Unix epoch back to January 1 of year 1, 00:00:00 UTC.
  static constexpr int64_t kZeroSeconds = -62135596800;

  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  auto operator<=>(const Time&) const = default;
};

inline Time ZeroTime() { return Time{}; }
inline Time Unix(int64_t seconds, int32_t nanos = 0) { return Time{seconds, nanos}; }

// The wall clock now.
Time Now();

// The instant moved by `d` (may be negative).
Time Add(Time t, std::chrono::nanoseconds d);

// a - b in nanoseconds, saturated at the limits of a 64-bit count.
std::chrono::nanoseconds Sub(Time a, Time b);

// Seconds since the epoch of a civil date and time in UTC; the fields are not range-checked.
int64_t UnixFromCivil(int64_t year, int month, int day, int hour, int minute, int second);

// Whether the day exists in that month of that year (proleptic Gregorian calendar).
bool ValidDate(int64_t year, int month, int day);

// "YYYY-MM-DD HH:MM:SS[.fraction] +0000 UTC": the fraction only when not zero, without
// trailing zeros.
std::string FormatTime(Time t);

}  // namespace platform
