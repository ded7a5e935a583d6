// The reader is a small state machine over a refilled buffer. `expect_` says what may come
// next given the open containers in `open_`; each call of Next consumes exactly one token and
// the separators before it, so the caller's recursion, not the reader's, follows the parts of
// the document it decodes, and Skip walks the rest by counting depth. The byte buffer is
// compacted only where a token needs a few bytes at once (a UTF-8 sequence, an escape).
#include "platform/text/json_stream.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/base/strings.h"

namespace platform::text::json {
namespace {

// Large enough for every lookahead: ensure is asked for at most 12 bytes, the length of an escaped
// surrogate pair.
constexpr size_t kBufferSize = size_t{16} * 1024;

// The buffer of the last reader to end on this thread, taken by the next one: a reader per
// scrape then allocates and touches no memory of its own.
thread_local std::unique_ptr<char[]> spareBuffer;
// Number texts longer than this are cut and flagged as truncated; the digits past the cut are
// still read and checked.
constexpr size_t kNumberLimit = 64;
constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// Encodes by range: one byte below 0x80, two below 0x800, three below 0x10000, else four; e.g.
// 0x20AC gives E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A byte as the error texts show it: 'x' when printable, else '\xNN'.
std::string quoteByte(int c) {
  static const char kHex[] = "0123456789abcdef";
  // Quote and backslash print with a backslash before them; bytes outside printable ASCII print as
  // two lowercase hex digits, e.g. a tab as '\x09'.
  if (c >= 0x20 && c < 0x7F && c != '\'' && c != '\\') return std::string{'\'', char(c), '\''};
  if (c == '\'' || c == '\\') return std::string{'\'', '\\', char(c), '\''};
  return std::string{'\'', '\\', 'x', kHex[(c >> 4) & 0xF], kHex[c & 0xF], '\''};
}

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Takes the thread's spare buffer if one is left and allocates only otherwise; the destructor
// hands the buffer back unless another reader has already filled the spare slot.
StreamReader::StreamReader(Source source, size_t string_limit)
    : source_(std::move(source)), stringLimit_(string_limit), buf_(spareBuffer.release()) {
  if (!buf_) buf_.reset(new char[kBufferSize]);
}

StreamReader::~StreamReader() {
  if (!spareBuffer) spareBuffer.reset(buf_.release());
}

bool StreamReader::fill() {
  // Every caller reaches this with the buffer fully consumed (pos_ == end_), so resetting both
  // indices discards nothing.
  pos_ = end_ = 0;
  return ensure(1);
}

bool StreamReader::ensure(size_t n) {
  if (end_ - pos_ >= n) return true;
  // Once the input has ended or failed, no further reads are made, so a source is not called again
  // after returning 0 or an error.
  if (eof_ || failed_) return false;
  // Moves the unread tail to the front so the loop has the buffer's whole free space to fill; e.g.
  // pos_ 16380 and end_ 16384 leave 4 bytes starting at 0.
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ - pos_ < n) {
    auto got = source_(buf_.get() + end_, kBufferSize - end_);
    if (!got) {
      failed_ = true;
      error_ = got.error();
      return false;
    }
    // A zero-byte read ends the input even when fewer than n bytes are buffered; callers then
    // check end_ - pos_ themselves.
    if (*got == 0) {
      eof_ = true;
      return false;
    }
    end_ += *got;
  }
  return true;
}

int StreamReader::peek() {
  if (pos_ == end_ && !fill()) return -1;
  return static_cast<unsigned char>(buf_[pos_]);
}

void StreamReader::skipSpace() {
  for (;;) {
    while (pos_ < end_ && isSpace(buf_[pos_])) ++pos_;
    // Stops at the first non-space byte, at the end of input, or on a source error, which callers
    // detect through failed_.
    if (pos_ < end_ || !fill()) return;
  }
}

Result<Token> StreamReader::fail(std::string message) {
  // Keeps only the first fault, so a source error recorded by ensure is reported rather than the
  // end-of-input message that follows it.
  if (!failed_) {
    failed_ = true;
    error_ = Error(std::move(message));
  }
  return Fail(error_);
}

// At the end of the input where more was needed; a source error is what ended it, if any.
Result<Token> StreamReader::endOfInput() { return fail("unexpected end of JSON input"); }

Result<Token> StreamReader::unexpected(std::string_view where) {
  int c = peek();
  if (c < 0) return endOfInput();
  return fail("invalid character " + quoteByte(c) + " " + std::string(where));
}

void StreamReader::popped() { expect_ = open_.empty() ? Expect::kDone : Expect::kAfterValue; }

void StreamReader::keep(const char* p, size_t n) {
  if (truncated_) return;
  // text_ never grows past stringLimit_, so the subtraction cannot wrap; the chunk that crosses
  // the limit is cut even mid-sequence, as the test's "malwar\xc3" shows.
  if (n > stringLimit_ - text_.size()) {
    text_.append(p, stringLimit_ - text_.size());
    truncated_ = true;
    return;
  }
  text_.append(p, n);
}

Result<Token> StreamReader::Next() {
  if (failed_) return Fail(error_);
  skipSpace();
  if (failed_) return Fail(error_);
  switch (expect_) {
    case Expect::kValue:
      return value();
    case Expect::kFirstMember:
      if (peek() == '}') {
        ++pos_;
        open_.pop_back();
        popped();
        return Token::kEndObject;
      }
      return member();
    case Expect::kFirstElement:
      if (peek() == ']') {
        ++pos_;
        open_.pop_back();
        popped();
        return Token::kEndArray;
      }
      return value();
    case Expect::kAfterValue: {
      int c = peek();
      // kAfterValue always has a container open, because popped sets kDone when none is.
      bool object = open_.back();
      if (c == ',') {
        ++pos_;
        skipSpace();
        // Space after the comma is skipped here because member and value expect to stand on the
        // next token.
        return object ? member() : value();
      }
      if (c == (object ? '}' : ']')) {
        ++pos_;
        open_.pop_back();
        popped();
        return object ? Token::kEndObject : Token::kEndArray;
      }
      return unexpected(object ? "after object key:value pair" : "after array element");
    }
    case Expect::kDone:
      // peek also returns -1 after a source error, so failed_ decides between kEnd and that error.
      if (peek() < 0) {
        if (failed_) return Fail(error_);
        return Token::kEnd;
      }
      return unexpected("after top-level value");
  }
  return fail("json: reader in an unknown state");
}

Result<Token> StreamReader::member() {
  if (failed_) return Fail(error_);
  if (peek() != '"') return unexpected("looking for beginning of object key string");
  ++pos_;
  if (auto s = string(); !s) return Fail(s.error());
  skipSpace();
  if (peek() != ':') return unexpected("after object key");
  ++pos_;
  expect_ = Expect::kValue;
  return Token::kKey;
}

Result<Token> StreamReader::value() {
  if (failed_) return Fail(error_);
  int c = peek();
  Token token;
  switch (c) {
    case '{':
      ++pos_;
      // Each open container costs one bit in open_, and its close is checked against this bit in
      // kAfterValue.
      open_.push_back(true);
      expect_ = Expect::kFirstMember;
      return Token::kBeginObject;
    case '[':
      ++pos_;
      open_.push_back(false);
      expect_ = Expect::kFirstElement;
      return Token::kBeginArray;
    case '"': {
      ++pos_;
      if (auto s = string(); !s) return Fail(s.error());
      token = Token::kString;
      break;
    }
    case 't':
      if (auto s = literal("true"); !s) return Fail(s.error());
      token = Token::kTrue;
      break;
    case 'f':
      if (auto s = literal("false"); !s) return Fail(s.error());
      token = Token::kFalse;
      break;
    case 'n':
      if (auto s = literal("null"); !s) return Fail(s.error());
      token = Token::kNull;
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        if (auto s = number(); !s) return Fail(s.error());
        token = Token::kNumber;
        break;
      }
      return unexpected("looking for beginning of value");
  }
  popped();
  return token;
}

Status StreamReader::literal(std::string_view word) {
  for (char want : word) {
    int c = peek();
    if (c != want) {
      // Running out of input partway through a word is reported as end of input rather than as an
      // invalid character.
      if (c < 0) return Fail(endOfInput().error());
      return Fail(
          unexpected("in literal " + std::string(word) + " (expecting " + quoteByte(want) + ")")
              .error());
    }
    ++pos_;
  }
  return {};
}

Status StreamReader::number() {
  text_.clear();
  truncated_ = false;
  auto take = [&] {
    if (text_.size() < kNumberLimit) {
      text_ += buf_[pos_];
    } else {
      truncated_ = true;
    }
    ++pos_;
  };
  auto digits = [&] {
    while (peek() >= '0' && peek() <= '9') take();
  };
  auto needDigit = [&]() -> Status {
    int c = peek();
    if (c >= '0' && c <= '9') return {};
    if (c < 0) return Fail(endOfInput().error());
    return Fail(unexpected("in numeric literal").error());
  };
  if (peek() == '-') take();
  if (auto s = needDigit(); !s) return s;
  // A leading 0 takes no further digits, so "01" reads as 0 and the 1 is left for the next call.
  if (peek() == '0') {
    take();
  } else {
    digits();
  }
  if (peek() == '.') {
    take();
    if (auto s = needDigit(); !s) return s;
    digits();
  }
  if (peek() == 'e' || peek() == 'E') {
    take();
    if (peek() == '+' || peek() == '-') take();
    if (auto s = needDigit(); !s) return s;
    digits();
  }
  // peek returns -1 on a source error, which ends the digit loops as an end of input would; this
  // check makes that error the result.
  if (failed_) return Fail(error_);
  return {};
}

Status StreamReader::string() {
  text_.clear();
  truncated_ = false;
  for (;;) {
    if (pos_ == end_ && !fill()) return Fail(endOfInput().error());
    size_t start = pos_;
    while (pos_ < end_) {
      auto c = static_cast<unsigned char>(buf_[pos_]);
      // Plain ASCII runs are copied straight from the buffer; quotes, backslashes, control bytes
      // and non-ASCII bytes are handled one at a time below.
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    keep(buf_.get() + start, pos_ - start);
    // The run reached the end of the buffer: the loop refills, and pos_ == end_ ensures fill
    // discards nothing.
    if (pos_ == end_) continue;
    auto c = static_cast<unsigned char>(buf_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) return Fail(unexpected("in string literal").error());
    if (c == '\\') {
      if (auto s = escape(); !s) return s;
      continue;
    }
    // Up to four bytes are gathered so a multi-byte sequence split by a refill is judged whole; if
    // the input ends sooner, Utf8SequenceLength sees only what is buffered.
    ensure(4);
    if (failed_) return Fail(error_);
    uint32_t cp = 0;
    size_t n = Utf8SequenceLength(std::string_view(buf_.get() + pos_, end_ - pos_), 0, cp);
    if (n == 0) {
      keep(kReplacement.data(), kReplacement.size());
      ++pos_;
    } else {
      keep(buf_.get() + pos_, n);
      pos_ += n;
    }
  }
}

Status StreamReader::escape() {
  // The backslash and its code letter are needed together; pos_ stays on the backslash until the
  // escape is consumed.
  if (!ensure(2)) return Fail(endOfInput().error());
  char e = buf_[pos_ + 1];
  char plain;
  switch (e) {
    case '"':
    case '\\':
    case '/':
      plain = e;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      ensure(6);
      if (failed_) return Fail(error_);
      for (size_t k = pos_ + 2; k < pos_ + 6; ++k) {
        // ensure's result is not checked directly; too few buffered bytes here means the input
        // ended inside the four hex digits.
        if (k >= end_) return Fail(endOfInput().error());
        if (!std::isxdigit(static_cast<unsigned char>(buf_[k]))) {
          pos_ = k;
          return Fail(unexpected("in \\u hexadecimal character escape").error());
        }
      }
      int32_t unit = platform::Hex4Value(std::string_view(buf_.get() + pos_ + 2, 4), 0);
      std::string out;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        ensure(12);
        if (failed_) return Fail(error_);
        const char* next = buf_.get() + pos_ + 6;
        int32_t low = end_ - pos_ >= 12 && next[0] == '\\' && next[1] == 'u'
                          ? platform::Hex4Value(std::string_view(next + 2, 4), 0)
                          : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          appendUtf8(out, 0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (uint32_t(low) - 0xDC00));
          pos_ += 12;
        } else {
          out = kReplacement;
          pos_ += 6;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out = kReplacement;
        pos_ += 6;
      } else {
        appendUtf8(out, uint32_t(unit));
        pos_ += 6;
      }
      keep(out.data(), out.size());
      return {};
    }
    default:
      // Moves onto the code letter so the error quotes it rather than the backslash.
      ++pos_;
      return Fail(unexpected("in string escape code").error());
  }
  keep(&plain, 1);
  pos_ += 2;
  return {};
}

Status StreamReader::Skip(Token first) {
  if (first != Token::kBeginObject && first != Token::kBeginArray) return {};
  size_t depth = 1;
  // Only a depth counter is kept here; Next still checks that every close matches its opener.
  while (depth > 0) {
    auto t = Next();
    if (!t) return Fail(t.error());
    if (*t == Token::kBeginObject || *t == Token::kBeginArray) {
      ++depth;
    } else if (*t == Token::kEndObject || *t == Token::kEndArray) {
      --depth;
    }
  }
  return {};
}

Status StreamReader::Finish() {
  for (;;) {
    auto t = Next();
    if (!t) return Fail(t.error());
    if (*t == Token::kEnd) return {};
  }
}

StreamReader::Source StringSource(std::string_view text) {
  // Each call copies what fits and drops it from the captured view; once the view is empty it
  // yields 0, the end of input.
  return [text](char* buf, size_t size) mutable -> Result<size_t> {
    size_t n = std::min(size, text.size());
    std::memcpy(buf, text.data(), n);
    text.remove_prefix(n);
    return n;
  };
}

std::string_view TypeName(Token first) {
  switch (first) {
    case Token::kBeginObject:
      return "object";
    case Token::kBeginArray:
      return "array";
    case Token::kString:
      return "string";
    case Token::kNumber:
      return "number";
    case Token::kTrue:
    case Token::kFalse:
      return "bool";
    case Token::kNull:
      return "null";
    default:
      return "value";
  }
}

Error TypeError(Token first, std::string_view what, std::string_view want) {
  std::string message = "json: cannot unmarshal ";
  message += TypeName(first);
  message += " into ";
  message += what;
  message += " of type ";
  message += want;
  return Error(std::move(message));
}

}  // namespace platform::text::json
