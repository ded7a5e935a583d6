/*
 * Round-trips RFC 3339 texts through ParseRFC3339 and FormatRFC3339, checks that malformed or
 * out-of-range texts are refused, and checks that the UTC seconds form drops both offset and
 * fraction.
 */
#include "platform/time/rfc3339.h"

#include <gtest/gtest.h>

namespace platform::time {
namespace {

TEST(Rfc3339Test, ParseAndFormat) {
  struct Case {
    const char* in;
    int64_t unix_sec;
    int32_t nsec;
    int32_t offset;
    const char* formatted;  // FormatRFC3339 of the parsed time
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"2026-09-15T10:00:00Z", 1789466400, 0, 0, "2026-09-15T10:00:00Z"},
      {"2026-09-15T12:00:00.5+02:00", 1789466400, 500000000, 7200, "2026-09-15T12:00:00.5+02:00"},
      {"2026-09-15T10:00:00.000000000Z", 1789466400, 0, 0, "2026-09-15T10:00:00Z"},
      {"2026-09-15T10:00:00.123456789123Z", 1789466400, 123456789, 0,
       "2026-09-15T10:00:00.123456789Z"},
      {"2026-09-15T04:30:00.01-05:30", 1789466400, 10000000, -19800,
       "2026-09-15T04:30:00.01-05:30"},
      {"2026-09-15T10:00:00+00:00", 1789466400, 0, 0, "2026-09-15T10:00:00Z"},
      {"0001-01-01T00:00:00Z", kZeroTimeUnix, 0, 0, "0001-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59Z", 1709251199, 0, 0, "2024-02-29T23:59:59Z"},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0, "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0,
       "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << t.error().message();
    // Time compares the offset too, so "+00:00" must parse to offset 0 to match, and it then
    // formats as "Z".
    EXPECT_EQ(*t, (Time{c.unix_sec, c.nsec, c.offset}));
    // Trailing fraction zeros and digits past the ninth do not come back: ".000000000Z" returns
    // without a fraction and ".123456789123Z" as ".123456789Z".
    EXPECT_EQ(FormatRFC3339(*t), c.formatted);
  }
}

TEST(Rfc3339Test, ParseRejects) {
  for (const char* in :
       {"", "not a date", "2026-09-15", "2026-09-15T10:00:00", "2026-09-15 10:00:00Z",
        "2026-09-15t10:00:00Z", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z",
        "2026-09-15T24:00:00Z", "2026-09-15T10:60:00Z", "2026-09-15T10:00:60Z",
        "2026-09-15T10:00:00.Z", "2026-09-15T10:00:00+0200", "2026-09-15T10:00:00+24:00",
        "2026-09-15T10:00:00Zjunk", "26-09-15T10:00:00Z", "+2026-09-15T10:00:00Z"}) {
    // "26-09-15T10:00:00Z" is under twenty characters, "+2026-..." has no '-' at position 4, and
    // "2026-02-29" fails because 2026 is not a leap year.
    EXPECT_FALSE(ParseRFC3339(in)) << in;
  }
}

TEST(Rfc3339Test, UtcSecondsCutsTheFraction) {
  // 12:34:56.999 UTC, held in a zone two hours east (14:34:56.999 there).
  Time t{1789475696, 999000000, 7200};
  // 1789475696 is 1789466400 (10:00 UTC) plus 9296 seconds, so 12:34:56 UTC; the 7200 offset and
  // the .999 are both dropped.
  EXPECT_EQ(FormatRFC3339UTCSeconds(t), "2026-09-15T12:34:56Z");
  Time before_epoch{-1, 500000000, 0};
  // Seconds -1 plus half a second is 23:59:59.5 on the eve of the epoch; the fraction is cut, not
  // rounded.
  EXPECT_EQ(FormatRFC3339UTCSeconds(before_epoch), "1969-12-31T23:59:59Z");
}

}  // namespace
}  // namespace platform::time
