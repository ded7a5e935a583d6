/*
 * Checks FormatTime over whole and fractional seconds, a time before the epoch, the first and last
 * four-digit years, a leap day, and a time carrying an offset that still prints in UTC.
 */
#include "platform/time/format.h"

#include <gtest/gtest.h>

namespace platform::time {
namespace {

TEST(FormatTest, Format) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Unix(1756692003), "2025-09-01 02:00:03 +0000 UTC"},
      {Unix(1756692003, 500000000), "2025-09-01 02:00:03.5 +0000 UTC"},
      {Unix(1756692003, 123456789), "2025-09-01 02:00:03.123456789 +0000 UTC"},
      {Unix(0, 1000), "1970-01-01 00:00:00.000001 +0000 UTC"},
      {Unix(-1), "1969-12-31 23:59:59 +0000 UTC"},
      {ZeroTime(), "0001-01-01 00:00:00 +0000 UTC"},
      {Unix(UnixFromCivil(9999, 12, 31, 23, 59, 59)), "9999-12-31 23:59:59 +0000 UTC"},
      {Unix(UnixFromCivil(2024, 2, 29, 12, 0, 0)), "2024-02-29 12:00:00 +0000 UTC"},
      {Time{1756692003, 0, 7200}, "2025-09-01 02:00:03 +0000 UTC"},  // shown in UTC
  };
  // For Unix(0, 1000) the nine-digit fraction "000001000" loses its three trailing zeros, giving
  // ".000001"; Unix(-1) falls on the last second of the day before the epoch.
  for (const auto& c : cases) EXPECT_EQ(FormatTime(c.t), c.want);
}

}  // namespace
}  // namespace platform::time
