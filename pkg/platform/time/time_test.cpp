/*
 * Checks Add carrying across seconds and keeping the offset, Sub saturating and ignoring offsets,
 * the leap-year rules of ValidDate, and NowLocal taking its offset from TZ.
 */
#include "platform/time/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "platform/time/rfc3339.h"

namespace platform::time {
namespace {

TEST(TimeTest, ArithmeticAcrossSecondsAndSaturation) {
  Time t = Unix(10, 100);
  // 10 s + 100 ns less 200 ns borrows a second: 9 s + 999999900 ns.
  EXPECT_EQ(Add(t, std::chrono::nanoseconds(-200)), Unix(9, 999999900));
  EXPECT_EQ(Add(t, std::chrono::nanoseconds(999999900)), Unix(11, 0));
  EXPECT_EQ(Add(Time{10, 0, 7200}, std::chrono::seconds(-1)), (Time{9, 0, 7200}));
  EXPECT_EQ(Sub(Unix(11, 0), t).count(), 999999900);
  EXPECT_EQ(Sub(Unix(0), ZeroTime()), std::chrono::nanoseconds::max());
  EXPECT_EQ(Sub(ZeroTime(), Unix(0)), std::chrono::nanoseconds::min());
}

TEST(TimeTest, ValidDate) {
  EXPECT_TRUE(ValidDate(2024, 2, 29));
  EXPECT_FALSE(ValidDate(2025, 2, 29));
  EXPECT_FALSE(ValidDate(1900, 2, 29));
  EXPECT_TRUE(ValidDate(2000, 2, 29));
  EXPECT_FALSE(ValidDate(2025, 4, 31));
  EXPECT_FALSE(ValidDate(2025, 1, 0));
  EXPECT_FALSE(ValidDate(2025, 13, 1));
}

TEST(TimeTest, SubClampsWhateverTheOffsets) {
  Time a{100, 5, 0}, b{99, 10, 3600};
  // b's 3600 offset plays no part: (100 − 99) s + (5 − 10) ns = 999999995 ns.
  EXPECT_EQ(Sub(a, b).count(), 999999995);
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  Time now{1789466400, 0, 0};
  EXPECT_EQ(Sub(now, zero).count(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Sub(zero, now).count(), std::numeric_limits<int64_t>::min());
}

TEST(TimeTest, NowLocalCarriesTheLocalOffset) {
  // Etc zone names carry the opposite sign, so Etc/GMT-3 is UTC+3; tzset makes localtime_r see the
  // change.
  setenv("TZ", "Etc/GMT-3", 1);  // three hours east of UTC
  tzset();
  Time t = NowLocal();
  unsetenv("TZ");
  tzset();
  EXPECT_EQ(t.offset, 3 * 3600);
  EXPECT_TRUE(FormatRFC3339(t).ends_with("+03:00"));
}

}  // namespace
}  // namespace platform::time
