/*
 * Tests StreamReader on fixed documents, both valid and faulty. Each case's token dump, error text
 * included, is checked twice: once with the whole text in a single read and once with a source
 * giving one byte per call, so refills fall inside every token. Further tests check that the
 * reader and Parse accept the same cases, that strings are cut at the limit, that deeply nested
 * input can be skipped, and that a source error repeats on every later call.
 */
#include "platform/text/json_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/text/json.h"

namespace {

using platform::text::json::StreamReader;
using platform::text::json::StringSource;
using platform::text::json::Token;

// The document's tokens in a compact form, or "error: <message>".
std::string dump(StreamReader& r) {
  // Keys, strings and numbers show text() straight away, since it is only valid until the next
  // call of Next.
  std::string out;
  for (;;) {
    auto t = r.Next();
    if (!t) return out + "error: " + t.error().message();
    switch (*t) {
      case Token::kBeginObject:
        out += "{ ";
        break;
      case Token::kEndObject:
        out += "} ";
        break;
      case Token::kBeginArray:
        out += "[ ";
        break;
      case Token::kEndArray:
        out += "] ";
        break;
      case Token::kKey:
        out += "k:" + std::string(r.text()) + " ";
        break;
      case Token::kString:
        out += "s:" + std::string(r.text()) + " ";
        break;
      case Token::kNumber:
        out += "n:" + std::string(r.text()) + " ";
        break;
      case Token::kTrue:
        out += "t ";
        break;
      case Token::kFalse:
        out += "f ";
        break;
      case Token::kNull:
        out += "nl ";
        break;
      case Token::kEnd:
        return out + "end";
    }
  }
}

// A source that hands out one byte per call, so every token straddles a refill.
StreamReader::Source byteSource(std::string text) {
  // Copies one byte whatever size is offered, and returns 0 once the text is used up.
  return [text = std::move(text), at = size_t{0}](char* buf,
                                                  size_t) mutable -> platform::Result<size_t> {
    if (at == text.size()) return size_t{0};
    buf[0] = text[at++];
    return size_t{1};
  };
}

struct Case {
  const char* what;
  std::string text;
  std::string want;
};

// Built on first use: the cases hold strings.
const std::vector<Case>& cases() {
  // Each want ends with "end" on success, or with the error text after the tokens read before the
  // fault; e.g. "[1,]" yields [ and 1 before failing.
  static const std::vector<Case> kCases = {
      {"nested", R"( {"a" : [1, -0.5e+3, "x", true, false, null, {}, []]} )",
       "{ k:a [ n:1 n:-0.5e+3 s:x t f nl { } [ ] ] } end"},
      {"scalar", "42", "n:42 end"},
      {"escapes", R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00"])",
       "[ s:\"\\/\b\f\n\r\t s:\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 ] end"},
      {"lone surrogates", R"(["\ud800x", "\udc00", "\ud800\u0041"])",
       "[ s:\xef\xbf\xbdx s:\xef\xbf\xbd s:\xef\xbf\xbd"
       "A ] end"},
      {"invalid UTF-8 in a string", "[\"caf\xe9\", \"\xf0\x9f\x98\x80\"]",
       "[ s:caf\xef\xbf\xbd s:\xf0\x9f\x98\x80 ] end"},
      {"empty", "", "error: unexpected end of JSON input"},
      {"white space only", " \n", "error: unexpected end of JSON input"},
      {"text after the value", "{} x", "{ } error: invalid character 'x' after top-level value"},
      {"missing comma", R"({"a":1 "b":2})",
       "{ k:a n:1 error: invalid character '\"' after object key:value pair"},
      {"trailing comma", "[1,]",
       "[ n:1 error: invalid character ']' looking for beginning of value"},
      {"key not a string", "{1:2}",
       "{ error: invalid character '1' looking for beginning of object key string"},
      {"missing colon", R"({"a" 1})", "{ error: invalid character '1' after object key"},
      {"mismatched close", "[1}", "[ n:1 error: invalid character '}' after array element"},
      {"unclosed", R"({"a":[1)", "{ k:a [ n:1 error: unexpected end of JSON input"},
      {"leading zero", "01", "n:0 error: invalid character '1' after top-level value"},
      {"bare minus", "-", "error: unexpected end of JSON input"},
      {"fraction without digits", "1.x", "error: invalid character 'x' in numeric literal"},
      {"bad literal", "[tru]", "[ error: invalid character ']' in literal true (expecting 'e')"},
      {"control byte in a string", "[\"a\tb\"]",
       "[ error: invalid character '\\x09' in string literal"},
      {"bad escape", R"(["\x"])", "[ error: invalid character 'x' in string escape code"},
      {"bad unicode escape", R"(["\u12g4"])",
       "[ error: invalid character 'g' in \\u hexadecimal character escape"},
      {"NUL byte", std::string("\0", 1),
       "error: invalid character '\\x00' looking for beginning of value"},
  };
  return kCases;
}

TEST(StreamReaderTest, Tokens) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    // StringSource keeps only a view, so the text must outlive the reader; here it lives in the
    // static cases.
    StreamReader whole(StringSource(c.text));
    EXPECT_EQ(dump(whole), c.want);
    StreamReader bytewise(byteSource(c.text));
    EXPECT_EQ(dump(bytewise), c.want);
  }
}

TEST(StreamReaderTest, AgreesWithTheDocumentParserOnValidity) {
  // simdjson refuses numbers it cannot represent, which the reader passes on as text; every
  // other document is valid for both or for neither.
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    StreamReader r(StringSource(c.text));
    simdjson::dom::parser parser;
    EXPECT_EQ(r.Finish().has_value(), platform::text::json::Parse(parser, c.text).has_value());
  }
}

TEST(StreamReaderTest, StringLimit) {
  // With a limit of 7, "malware" fits exactly and is not flagged, "malware!" keeps 7 bytes and is
  // flagged, and the third string decodes to "malwar" plus the two bytes of é, of which only the
  // first fits.
  StreamReader r(StringSource(R"(["malware", "malware!", "\u006dalwar\u00e9"])"), 7);
  std::vector<std::pair<std::string, bool>> got;
  ASSERT_EQ(*r.Next(), Token::kBeginArray);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(*r.Next(), Token::kString);
    got.emplace_back(r.text(), r.truncated());
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"malware", false}, {"malware", true}, {"malwar\xc3", true}}));
  EXPECT_TRUE(r.Finish());
}

TEST(StreamReaderTest, SkipsDeepNestingInConstantSpace) {
  // The reader holds the 200000 levels as bits in open_ and does not recurse, so depth costs no
  // stack.
  constexpr int kDepth = 200000;
  std::string text =
      R"({"skipped":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + R"(,"after":1})";
  StreamReader r(StringSource(text));
  ASSERT_EQ(*r.Next(), Token::kBeginObject);
  ASSERT_EQ(*r.Next(), Token::kKey);
  auto first = r.Next();
  ASSERT_TRUE(first);
  // Skip consumes the nested arrays from the first [ to the matching ], leaving the reader before
  // the comma that precedes "after".
  ASSERT_TRUE(r.Skip(*first));
  ASSERT_EQ(*r.Next(), Token::kKey);
  EXPECT_EQ(r.text(), "after");
  EXPECT_TRUE(r.Finish());

  // One close fewer than opens, so the input ends with one array still open.
  std::string unbalanced = std::string(kDepth, '[') + std::string(kDepth - 1, ']');
  StreamReader bad(StringSource(unbalanced));
  auto s = bad.Finish();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unexpected end of JSON input");
}

TEST(StreamReaderTest, SourceErrorEndsTheReading) {
  int calls = 0;
  // The first read gives "[1,"; every later read fails.
  StreamReader r([&](char* buf, size_t) -> platform::Result<size_t> {
    if (calls++ == 0) {
      const std::string_view head = "[1,";
      std::copy(head.begin(), head.end(), buf);
      return size_t{3};
    }
    return platform::Fail("read /r: Input/output error");
  });
  ASSERT_EQ(*r.Next(), Token::kBeginArray);
  // The number ends at the buffered comma, so no second read happens yet; the value after the
  // comma needs the refill that fails.
  ASSERT_EQ(*r.Next(), Token::kNumber);
  for (int i = 0; i < 2; ++i) {
    auto t = r.Next();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "read /r: Input/output error");
  }
  // Two reads in all: the repeated error comes from the stored fault, not from reading again.
  EXPECT_EQ(calls, 2);
}

}  // namespace
