// Writing JSON the way the suite stores and sends it: compact (no blanks or line breaks),
// strings escaped for safe embedding (", \, control characters, <, >, &, U+2028, U+2029), and
// bytes that are not valid UTF-8 replaced by an escaped U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::text::json {

// Appends `text` as a JSON string, quotes included: \" \\ \b \f \n \r \t, \u00XX for other
// control characters, \u003c \u003e \u0026 for < > &, \u2028 and \u2029, and \ufffd for
// every byte that is not part of valid UTF-8 and for U+FFFD itself. Other characters are
// copied as they are.
void AppendString(std::string& out, std::string_view text);

// A compact writer that puts the commas between values. The caller keeps the nesting right
// and writes map members in the order it wants them (sorted, for the suite's maps).
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  // The name of the next member; the member's value follows.
  void Key(std::string_view name);
  void String(std::string_view text);
  void Int(int64_t value);

 private:
  void separate();

  std::string& out_;
  bool need_comma_ = false;  // a value was written in the current object
};

}  // namespace platform::text::json
