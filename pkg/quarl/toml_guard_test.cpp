#include "quarl/toml_guard.h"

#include <gtest/gtest.h>

#include <string>

#include "quarl/config.h"

namespace quarl {
namespace {

// A line-ending backslash drops spaces, tabs and line breaks only. A non-ASCII blank after
// them stays in the value; the guard hands the reader the text without the backslash run.
TEST(TomlGuardTest, LineEndingBackslashKeepsNonAsciiBlanks) {
  // U+00A0, U+3000, U+FEFF, U+200B
  for (std::string blank : {"\xc2\xa0", "\xe3\x80\x80", "\xef\xbb\xbf", "\xe2\x80\x8b"}) {
    std::string text = "[database]\npath = \"\"\"/srv/\\\n" + blank + "x.db\"\"\"\n";
    Config c;
    ApplyTomlText(text, c);
    EXPECT_EQ(c.DBPath, "/srv/" + blank + "x.db") << text;
  }

  struct {
    const char* text;
    const char* want;  // what the guard hands the reader
  } cases[] = {
      {"a = \"\"\"x\\ \t\r\n \n\t\xc2\xa0y\"\"\"\n", "a = \"\"\"x\xc2\xa0y\"\"\"\n"},
      // A blank ends the dropped run even where more white space follows it.
      {"a = \"\"\"x\\\n\xe3\x80\x80\n \xc2\xa0y\"\"\"\n",
       "a = \"\"\"x\xe3\x80\x80\n \xc2\xa0y\"\"\"\n"},
      // Line-ending backslashes in a row go as one run.
      {"a = \"\"\"x\\\n\\\n  \xef\xbb\xbf\"\"\"\n", "a = \"\"\"x\xef\xbb\xbf\"\"\"\n"},
      // Before an ASCII character the reader drops the run itself.
      {"a = \"\"\"x\\\n  y\xc2\xa0\"\"\"\n", "a = \"\"\"x\\\n  y\xc2\xa0\"\"\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextForTomlReader(c.text), std::string(c.want)) << c.text;
  }
}

// "[[" at a line's start opens a header whose name is a key, quoted parts included.
TEST(TomlGuardTest, ArrayOfTablesHeadersWithQuotedKeys) {
  const char* headers[] = {
      "[[x.\"y\"]]",           "[[a.'b']]",
      "[[\"a\".\"b\"]]",       "  [[ \"a\" . 'b' ]]",
      "[[\"caf\xc3\xa9\".x]]", "[['a'.\"b\".c]] # note",
  };
  for (const char* h : headers) {
    std::string text =
        std::string(h) + "\nv = 1\n" + h + "\nv = \"two\"\n[metric_gate]\nhost = \"h\"\n";
    EXPECT_EQ(TextForTomlReader(text), text) << text;
    Config c;
    ApplyTomlText(text, c);
    EXPECT_EQ(c.MetricGate.Host, "h") << text;
  }
  // An array value at a line's start is still no header.
  EXPECT_EQ(TextForTomlReader("a = [\n[\"x\"], [[\"y\"]]]\n"), "a = [\n[\"x\"], [[\"y\"]]]\n");
  EXPECT_EQ(TextForTomlReader("[[a]]\n\xc3\xa9 = 1\n"), std::nullopt);
  EXPECT_EQ(TextForTomlReader("[[a.b\"c\"]]\n"), std::nullopt);
}

// The reader takes values (arrays, inline tables, scalars) nested up to 256 deep, a scalar
// counting as one level; a file with deeper values is refused as a whole, as any file the
// reader cannot read. Tables named by headers and dotted keys do not count.
TEST(TomlReaderTest, NestingLimit) {
  auto nested = [](int arrays, const std::string& inner) {
    std::string v = "x = ";
    v.append(arrays, '[').append(inner).append(arrays, ']').append("\n");
    return v;
  };
  auto inlineTables = [](int tables) {
    std::string v = "x = ";
    for (int i = 0; i < tables; ++i) v += "{a = ";
    v += "1";
    v.append(tables, '}').append("\n");
    return v;
  };
  std::string deep_keys;
  for (int i = 0; i < 1000; ++i) deep_keys += "a.";
  const std::string deep_table = "[" + deep_keys + "b]\n" + deep_keys + "c = 1\n";
  struct {
    std::string value;
    bool applies;
  } cases[] = {
      {nested(256, ""), true},
      {nested(257, ""), false},
      {nested(255, "1"), true},
      {nested(256, "1"), false},
      {inlineTables(255), true},
      {inlineTables(256), false},
      {nested(253, "{a = [1]}"), true},
      {nested(254, "{a = [1]}"), false},
      {deep_table, true},
  };
  for (const auto& c : cases) {
    Config cfg;
    ApplyTomlText("[metric_gate]\nhost = \"h\"\n" + c.value, cfg);
    EXPECT_EQ(cfg.MetricGate.Host, c.applies ? "h" : "localhost") << c.value.substr(0, 40);
  }
}

}  // namespace
}  // namespace quarl
