// A pull reader of one JSON document from a byte source, read through a small buffer: a
// document of any size and depth is checked and read in constant memory (one bit per open
// container aside), and the caller keeps only what it needs. String rules as Parse's: bytes
// that are not valid UTF-8 and \u escapes of lone surrogates read as U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::text::json {

enum class Token {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kKey,  // an object member's name; its value follows
  kString,
  kNumber,
  kTrue,
  kFalse,
  kNull,
  kEnd,  // the document is complete and only white space followed it
};

class StreamReader {
 public:
  // Fills up to `size` bytes at `buf` and returns how many; 0 at the end of the input.
  using Source = std::function<Result<size_t>(char* buf, size_t size)>;

  // Strings are kept up to `string_limit` bytes of their decoded text (see text()).
  explicit StreamReader(Source source, size_t string_limit = SIZE_MAX);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // The next token in document order, checking the grammar on the way. A fault in the text
  // or the source's error ends the reading: every later call returns the same error.
  Result<Token> Next();

  // The decoded text of the last kKey or kString, cut at the string limit, or the text of the
  // last kNumber (cut at 64 bytes). Valid until the next call of Next.
  std::string_view text() const { return text_; }
  // Whether the last string or number was longer than what text() holds.
  bool truncated() const { return truncated_; }

  // Consumes the rest of the value whose first token was `first`: nothing for a scalar, up to
  // the matching end for an object or array.
  Status Skip(Token first);

  // Consumes everything up to the end of the document and fails on any fault in it.
  Status Finish();

 private:
  bool fill();            // more bytes into an empty buffer; false at the end or on error
  bool ensure(size_t n);  // at least n bytes buffered, unless the input ends first
  int peek();             // the next byte, or -1 at the end (or after a source error)
  void skipSpace();
  Result<Token> value();   // a value's first token
  Result<Token> member();  // an object member's key, after '{' or ','
  Status string();         // a string's body, after its opening quote
  Status number();
  Status literal(std::string_view word);
  Status escape();
  void keep(const char* p, size_t n);
  void popped();  // after a value ends: what may follow it
  Result<Token> fail(std::string message);
  Result<Token> unexpected(std::string_view where);
  Result<Token> endOfInput();

  enum class Expect { kValue, kFirstMember, kFirstElement, kAfterValue, kDone };

  Source source_;
  const size_t stringLimit_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;  // next unread byte in buf_
  size_t end_ = 0;  // end of the buffered bytes
  bool eof_ = false;
  std::vector<bool> open_;  // the open containers, innermost last: true for an object
  Expect expect_ = Expect::kValue;
  std::string text_;
  bool truncated_ = false;
  bool failed_ = false;  // error_ holds the fault once set
  Error error_;
};

// A source over `text`, which must outlive it.
StreamReader::Source StringSource(std::string_view text);

// The JSON type name of a value by its first token ("object", "array", "string", "number",
// "bool", "null").
std::string_view TypeName(Token first);

// "json: cannot unmarshal <type> into <what> of type <want>".
Error TypeError(Token first, std::string_view what, std::string_view want);

}  // namespace platform::text::json
