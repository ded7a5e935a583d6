/*
 * Tests the JSON decoding helpers through a three-field record: exact and case-insensitive name
 * matching, null handling, integer range and kinds, type error text, and malformed input.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

namespace platform::json {
namespace {

struct Rec {
  bool flag = false;
  std::string name = "keep";
  int64_t id = 0;
};

// The Rec defaults make untouched fields visible. Because name starts as "keep", a result of
// "keep" means the member was absent, null or under an unknown key.
Result<Rec> decodeRec(std::string_view text) {
  simdjson::dom::parser parser;
  auto root = Parse(parser, text);
  if (!root) return Fail(root.error());
  Rec r;
  Status s = DecodeObject(*root, "Rec",
                          {{"flag", [&](Element v) { return DecodeBool(v, "flag", r.flag); }},
                           {"name", [&](Element v) { return DecodeString(v, "name", r.name); }},
                           {"id", [&](Element v) { return DecodeInt64(v, "id", r.id); }}});
  if (!s) return Fail(s.error());
  return r;
}

// Rows expected to fail only check that decoding failed. Their flag, name and id columns are not
// compared.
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
    // On a mismatch the failure message is printed next to the input, so an unexpected rejection
    // shows its reason.
    ASSERT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : r.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(r->flag, c.flag) << c.text;
    EXPECT_EQ(r->name, c.name) << c.text;
    EXPECT_EQ(r->id, c.id) << c.text;
  }
}

TEST(JsonTest, TypeErrorText) {
  auto r = decodeRec(R"({"flag":"true"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: cannot unmarshal string into flag of type bool");
}

TEST(JsonTest, StringArray) {
  simdjson::dom::parser parser;
  std::vector<std::string> out;
  // The null item decodes to an empty string rather than failing the array.
  ASSERT_TRUE(DecodeStringArray(*Parse(parser, R"(["a",null,"c"])"), "roles", out));
  EXPECT_EQ(out, (std::vector<std::string>{"a", "", "c"}));
  // A non-string item and a non-array value both fail through the type check.
  EXPECT_FALSE(DecodeStringArray(*Parse(parser, R"(["a",1])"), "roles", out));
  EXPECT_FALSE(DecodeStringArray(*Parse(parser, R"({"a":"b"})"), "roles", out));
}

}  // namespace
}  // namespace platform::json
