// The pull reader on text of any content: the same tokens whether the text comes whole or a
// byte at a time, and the same verdict as the document parser, which alone refuses numbers it
// cannot represent and nesting beyond its depth.
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/text/json.h"
#include "platform/text/json_stream.h"

namespace {

using platform::text::json::StreamReader;
using platform::text::json::Token;

std::string tokens(StreamReader& r, bool& ok) {
  std::string out;
  for (;;) {
    auto t = r.Next();
    if (!t) {
      ok = false;
      return out + "!" + t.error().message();
    }
    out += static_cast<char>('A' + static_cast<int>(*t));
    if (*t == Token::kKey || *t == Token::kString || *t == Token::kNumber) {
      out += std::to_string(r.text().size()) + ":" + std::string(r.text());
    }
    if (*t == Token::kEnd) {
      ok = true;
      return out;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool whole_ok = false;
  bool bytes_ok = false;
  StreamReader whole(platform::text::json::StringSource(text));
  size_t at = 0;
  StreamReader bytewise([&](char* buf, size_t) -> platform::Result<size_t> {
    if (at == text.size()) return size_t{0};
    buf[0] = text[at++];
    return size_t{1};
  });
  if (tokens(whole, whole_ok) != tokens(bytewise, bytes_ok)) std::abort();

  simdjson::dom::parser parser;
  auto parsed = platform::text::json::Parse(parser, text);
  if (parsed.has_value() == whole_ok) return 0;
  if (whole_ok) {
    const std::string& why = parsed.error().message();
    for (auto code :
         {simdjson::NUMBER_ERROR, simdjson::DEPTH_ERROR, simdjson::NUMBER_OUT_OF_RANGE}) {
      if (why == simdjson::error_message(code)) return 0;
    }
  }
  std::abort();
}
