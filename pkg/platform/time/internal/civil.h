// Proleptic Gregorian calendar arithmetic in UTC (Howard Hinnant's algorithms), shared by the
// arithmetic and the text forms of platform::time::Time. Inline, since the log reader converts a
// time per event.
#pragma once

#include <cstdint>

namespace platform::time::internal {

// Days since 1970-01-01 of a date; the fields are not range-checked.
inline int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The date of a day count since 1970-01-01.
inline void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Whether the day exists in that month of that year.
inline bool ValidDate(int64_t year, int month, int day) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Whole days and the seconds into the last one, rounding toward negative infinity.
inline int64_t FloorDays(int64_t seconds) {
  return seconds / 86400 - (seconds % 86400 != 0 && seconds < 0);
}

// Seconds since the epoch of a civil date and time; the fields are not range-checked.
inline int64_t SecondsFromCivil(int64_t year, int month, int day, int hour, int minute,
                                int second) {
  return DaysFromCivil(year, month, day) * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 +
         second;
}

// A civil date and time of day.
struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

// The civil date and time of a count of seconds since the epoch.
inline Civil CivilFromSeconds(int64_t seconds) {
  const int64_t days = FloorDays(seconds);
  const int64_t rest = seconds - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.second = static_cast<int>(rest % 60);
  return c;
}

}  // namespace platform::time::internal
