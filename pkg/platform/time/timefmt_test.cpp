/*
 * Checks the platform::Time plain text form, the second carry in Add, saturation in Sub and the
 * leap-year rules in ValidDate.
 */
#include "platform/time/timefmt.h"

#include <gtest/gtest.h>

namespace {

using platform::Time;

TEST(TimeFmtTest, Format) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {platform::Unix(1756692003), "2025-09-01 02:00:03 +0000 UTC"},
      {platform::Unix(1756692003, 500000000), "2025-09-01 02:00:03.5 +0000 UTC"},
      {platform::Unix(1756692003, 123456789), "2025-09-01 02:00:03.123456789 +0000 UTC"},
      {platform::Unix(0, 1000), "1970-01-01 00:00:00.000001 +0000 UTC"},
      {platform::Unix(-1), "1969-12-31 23:59:59 +0000 UTC"},
      {platform::ZeroTime(), "0001-01-01 00:00:00 +0000 UTC"},
      {platform::Unix(platform::UnixFromCivil(9999, 12, 31, 23, 59, 59)),
       "9999-12-31 23:59:59 +0000 UTC"},
      {platform::Unix(platform::UnixFromCivil(2024, 2, 29, 12, 0, 0)),
       "2024-02-29 12:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::FormatTime(c.t), c.want);
}

TEST(TimeFmtTest, ArithmeticAcrossSecondsAndSaturation) {
  Time t = platform::Unix(10, 100);
  EXPECT_EQ(platform::Add(t, std::chrono::nanoseconds(-200)), platform::Unix(9, 999999900));
  EXPECT_EQ(platform::Add(t, std::chrono::nanoseconds(999999900)), platform::Unix(11, 0));
  EXPECT_EQ(platform::Sub(platform::Unix(11, 0), t).count(), 999999900);
  // From year 1 to 1970 is 62135596800 s, about 6.2e19 ns, past int64's 9.22e18, so Sub returns
  // the maximum count, and the minimum when reversed.
  EXPECT_EQ(platform::Sub(platform::Unix(0), platform::ZeroTime()),
            std::chrono::nanoseconds::max());
  EXPECT_EQ(platform::Sub(platform::ZeroTime(), platform::Unix(0)),
            std::chrono::nanoseconds::min());
}

TEST(TimeFmtTest, ValidDate) {
  EXPECT_TRUE(platform::ValidDate(2024, 2, 29));
  EXPECT_FALSE(platform::ValidDate(2025, 2, 29));
  // 1900 divides by 100 but not by 400, so it has no February 29; 2000 divides by 400 and has one.
  EXPECT_FALSE(platform::ValidDate(1900, 2, 29));
  EXPECT_TRUE(platform::ValidDate(2000, 2, 29));
  EXPECT_FALSE(platform::ValidDate(2025, 4, 31));
  EXPECT_FALSE(platform::ValidDate(2025, 1, 0));
  EXPECT_FALSE(platform::ValidDate(2025, 13, 1));
}

}  // namespace
