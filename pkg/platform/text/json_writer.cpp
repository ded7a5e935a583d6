#include "platform/text/json_writer.h"

#include <fmt/format.h>

#include "platform/base/strings.h"

namespace platform::text::json {
namespace {

// Bytes that AppendString copies unchanged: printable ASCII other than " \ < > &.
constexpr bool plainByte(unsigned char c) {
  // 0x7f lies below 0x80, so it is copied unchanged.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void appendU(std::string& out, uint32_t cp) {
  static const char kHex[] = "0123456789abcdef";
  char buf[6] = {
      '\\',          'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF],
      kHex[cp & 0xF]};
  out.append(buf, sizeof buf);
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (run < text.size() && plainByte(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    // The run reached the end of the text, so only the closing quote is left.
    if (i >= text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          appendU(out, c);
          break;  // other controls, < > &
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = Utf8SequenceLength(text, i, cp);
    if (n == 0) {
      appendU(out, 0xFFFD);
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029 || cp == 0xFFFD) {
      // U+FFFD too: the log reader puts it in place of the bytes that were not UTF-8, and
      // those are written as the escape, whichever step replaced them.
      appendU(out, cp);
      i += n;
    } else {
      // Any other valid sequence is copied byte for byte.
      out.append(text.data() + i, n);
      i += n;
    }
  }
  out.push_back('"');
}

void Writer::separate() {
  if (need_comma_) out_.push_back(',');
}

void Writer::BeginObject() {
  separate();
  out_.push_back('{');
  // The first member of the new object takes no comma.
  need_comma_ = false;
}

void Writer::EndObject() {
  out_.push_back('}');
  // The closed object counts as a value of its parent, so a following key gets a comma.
  need_comma_ = true;
}

void Writer::Key(std::string_view name) {
  separate();
  AppendString(out_, name);
  out_.push_back(':');
  // The value follows the colon with no comma.
  need_comma_ = false;
}

void Writer::String(std::string_view text) {
  separate();
  AppendString(out_, text);
  need_comma_ = true;
}

void Writer::Int(int64_t value) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  need_comma_ = true;
}

}  // namespace platform::text::json
