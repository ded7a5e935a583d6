/*
 * Table-driven tests of Quote, EqualFoldAscii, TrimSpaceAscii and TrimUnicodeSpace, each comparing
 * the function's output with the expected text.
 */
#include "platform/base/strings.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(StringsTest, Quote) {
  struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r", "\"\\n\\t\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  // The input is streamed after a failed expectation to show which case failed.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(StringsTest, EqualFoldAndTrim) {
  EXPECT_TRUE(EqualFoldAscii("METRIC_GATE", "metric_gate"));
  // Hyphen and underscore are different ASCII characters, so case folding alone must not make
  // these equal.
  EXPECT_FALSE(EqualFoldAscii("metric_gate", "metric-gate"));
  EXPECT_EQ(TrimSpaceAscii(" \t x y\r\n"), "x y");
}

TEST(StringsTest, TrimUnicodeSpace) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80\xE2\x80\x8A", "x"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF a b \xE2\x81\x9F\xE3\x80\x80", "a b"},
      // Inner spaces stay; U+200B (zero width) and U+FEFF are no white space; a lone
      // continuation or lead byte is kept.
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      {"\x80x\xC2", "\x80x\xC2"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const auto& c : cases) {
    // The quoted input labels each failure, so invisible white-space and control bytes show up as
    // escapes.
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace platform
