/*
 * Exercises the JSON decoding helpers through decodeRec, which parses text with a simdjson DOM
 * parser and hands each member of the root object to the handler registered for its key. The
 * tables pin the matching rules: keys match regardless of case, a null member or a null root
 * leaves the defaults in place, unknown keys are skipped whatever they hold, and when two keys
 * match one field the later one wins. Number, type and syntax errors, and bytes that are not UTF-8
 * inside strings, are checked in their own cases.
 */
#include "platform/text/json.h"

#include <gtest/gtest.h>

namespace platform::text::json {
namespace {

// The non-empty default for name lets a case tell a member that was skipped or null from one that
// wrote an empty string.
struct Rec {
  bool flag = false;
  std::string name = "keep";
  int64_t id = 0;
};

// A parse failure returns before any field is touched; otherwise each handler captures r by
// reference, so a successful decode returns the record as the handlers left it.
Result<Rec> decodeRec(std::string_view text) {
  simdjson::dom::parser parser;
  auto root = Parse(parser, text);
  if (!root) return Fail(root.error());
  Rec r;
  // The member names passed to each Decode call are the ones that appear in type errors, as
  // TypeErrorText shows with "flag".
  Status s = DecodeObject(*root, "Rec",
                          {{"flag", [&](Element v) { return DecodeBool(v, "flag", r.flag); }},
                           {"name", [&](Element v) { return DecodeString(v, "name", r.name); }},
                           {"id", [&](Element v) { return DecodeInt64(v, "id", r.id); }}});
  if (!s) return Fail(s.error());
  return r;
}

// Integer edges: INT64_MIN decodes, one past INT64_MAX fails, and 1.5 and 1e2 both fail although
// 1e2 is integral. A second document after the first, an empty text and an unterminated object all
// fail.
TEST(JsonTest, MatchingRules) {
  struct {
    const char* text;
    bool ok;
    bool flag;
    const char* name;
    int64_t id;
  } cases[] = {
      {R"({"flag":true,"name":"n","id":7})", true, true, "n", 7},
      {R"({"FLAG":true,"Name":"n"})", true, true, "n", 0},
      {R"({"name":null})", true, false, "keep", 0},
      {"null", true, false, "keep", 0},
      {R"({"other":[1,2,{"x":1}]})", true, false, "keep", 0},
      {R"({"NAME":"a","name":"b"})", true, false, "b", 0},
      {R"({"id":-9223372036854775808})", true, false, "keep", INT64_MIN},
      {R"({"flag":"true"})", false, false, "", 0},
      {R"({"id":1.5})", false, false, "", 0},
      {R"({"id":1e2})", false, false, "", 0},
      {R"({"id":9223372036854775808})", false, false, "", 0},
      {R"([1])", false, false, "", 0},
      {"", false, false, "", 0},
      {R"({} {})", false, false, "", 0},
      {R"({"flag":true)", false, false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = decodeRec(c.text);
    // ASSERT ends the test at the first wrong outcome; the decoder's message is appended only when
    // it failed.
    ASSERT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : r.error().message());
    // Failing cases carry no expected values, so their other columns are never compared.
    if (!c.ok) continue;
    EXPECT_EQ(r->flag, c.flag) << c.text;
    EXPECT_EQ(r->name, c.name) << c.text;
    EXPECT_EQ(r->id, c.id) << c.text;
  }
}

// Text that simdjson refuses outright reads as a lenient decoder reads it; the document still
// fails for what is wrong with it apart from that.
TEST(JsonTest, InvalidTextReadsAsReplacement) {
  // The UTF-8 form of U+FFFD, expected once for each byte the parser rejects: the three-byte
  // encoded surrogate yields three.
  const std::string fffd = "\xef\xbf\xbd";
  struct {
    const char* name;
    std::string text;
    bool ok;
    std::string want_name;
  } cases[] = {
      {"Latin-1 byte", "{\"name\":\"caf\xe9.php\"}", true, "caf" + fffd + ".php"},
      {"truncated sequence", "{\"name\":\"a\xc3\"}", true, "a" + fffd},
      {"each stray byte", "{\"name\":\"\xff\xfe\"}", true, fffd + fffd},
      {"encoded surrogate", "{\"name\":\"\xed\xa0\x80\"}", true, fffd + fffd + fffd},
      {"invalid byte in a skipped key", "{\"\xe9\":1,\"name\":\"n\"}", true, "n"},
      {"valid text kept beside a mended one",
       "{\"name\":\"\xc3\xa9\\u00e9\xf0\x9f\x98\x80\\udc00\"}", true,
       "\xc3\xa9\xc3\xa9\xf0\x9f\x98\x80" + fffd},
      {"lone low surrogate", R"({"name":"\udcE9x"})", true, fffd + "x"},
      {"lone high surrogate", R"({"name":"\ud800"})", true, fffd},
      {"high surrogate before a letter", R"({"name":"\uD800\u0041"})", true, fffd + "A"},
      {"two high surrogates, then a pair", R"({"name":"\ud800\ud83d\ude00"})", true,
       fffd + "\xf0\x9f\x98\x80"},
      {"escaped backslash before u", R"({"name":"\\udc00"})", true, "\\udc00"},
      {"escaped quote kept in the string", R"({"name":"\"\udc00"})", true, "\"" + fffd},
      {"invalid byte outside a string", "{\"name\":\"n\"}\xe9", false, ""},
      {"wrong type still fails", "{\"flag\":\"\xe9\"}", false, ""},
      {"bad escape still fails", "{\"name\":\"\\x\xe9\"}", false, ""},
      {"broken escape still fails", R"({"name":"\ud80"})", false, ""},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE labels every failure with the case name, since the texts hold raw bytes that
    // print poorly.
    SCOPED_TRACE(c.name);
    auto r = decodeRec(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    // Only the name is compared, and only for cases that decode.
    if (c.ok) {
      EXPECT_EQ(r->name, c.want_name);
    }
  }
}

TEST(JsonTest, TypeErrorText) {
  auto r = decodeRec(R"({"flag":"true"})");
  ASSERT_FALSE(r);
  // The message names the JSON type found, the member name and the C++ type wanted.
  EXPECT_EQ(r.error().message(), "json: cannot unmarshal string into flag of type bool");
}

TEST(JsonTest, StringArray) {
  simdjson::dom::parser parser;
  std::vector<std::string> out;
  // A null element becomes an empty string and keeps its position; the parser is reused, so each
  // parsed root is consumed within its own statement before the next Parse.
  ASSERT_TRUE(DecodeStringArray(*Parse(parser, R"(["a",null,"c"])"), "roles", out));
  EXPECT_EQ(out, (std::vector<std::string>{"a", "", "c"}));
  // A non-string element or a root that is not an array fails; out is not checked after a failure.
  EXPECT_FALSE(DecodeStringArray(*Parse(parser, R"(["a",1])"), "roles", out));
  EXPECT_FALSE(DecodeStringArray(*Parse(parser, R"({"a":"b"})"), "roles", out));
}

}  // namespace
}  // namespace platform::text::json
