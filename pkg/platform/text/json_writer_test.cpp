/*
 * Checks AppendString against exact outputs, one case per escaping rule and per kind of bad UTF-8,
 * and checks that Writer puts commas only between members, including across a nested object and an
 * empty one.
 */
#include "platform/text/json_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonWriterTest, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"198.51.100.7", R"("198.51.100.7")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      // U+FFFD as the reader leaves it in place of bad bytes: escaped like the bytes themselves
      {"\xef\xbf\xbd", R"("\ufffd")"},
      {"1.2.3.\xef\xbf\xbd\xff", R"("1.2.3.\ufffd\ufffd")"},
      {"\xef\xbf\xbe", "\"\xef\xbf\xbe\""},  // U+FFFE, its neighbour, is copied
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                                // cut-off sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    // A fresh buffer per case, so the output must equal the quoted result and nothing else.
    std::string out;
    platform::text::json::AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << "input " << testing::PrintToString(c.in);
  }
}

TEST(JsonWriterTest, CompactNesting) {
  std::string out;
  platform::text::json::Writer w(out);
  w.BeginObject();
  w.Key("timestamp");
  w.String("2026-01-02T03:04:05Z");
  w.Key("counters");
  w.BeginObject();
  w.Key("10.0.0.2");
  w.Int(-3);
  w.Key("9.0.0.1");
  w.Int(INT64_MAX);
  w.EndObject();
  w.Key("empty");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  // After the inner EndObject the next key gets a comma, and INT64_MAX prints in full.
  EXPECT_EQ(
      out,
      R"({"timestamp":"2026-01-02T03:04:05Z","counters":{"10.0.0.2":-3,"9.0.0.1":9223372036854775807},"empty":{}})");
}

}  // namespace
