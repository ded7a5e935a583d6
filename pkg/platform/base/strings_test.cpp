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
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(StringsTest, EqualFoldAndTrim) {
  EXPECT_TRUE(EqualFoldAscii("METRIC_GATE", "metric_gate"));
  EXPECT_FALSE(EqualFoldAscii("metric_gate", "metric-gate"));
  EXPECT_EQ(TrimSpaceAscii(" \t x y\r\n"), "x y");
}

}  // namespace
}  // namespace platform
