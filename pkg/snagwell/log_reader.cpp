// The incremental log reader. A pass reads one window of at most kWindowBytes from the stored
// position into a buffer with simdjson's padding behind it, keeps the bytes up to the window's
// last line feed, and parses each of those lines in place (no copy of the window). The
// position only ever advances to just past a line feed, so a line the writer has not finished
// is read whole by a later pass.
#include "snagwell/log_reader.h"

#include <fmt/format.h>
#include <string.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/file.h"
#include "platform/env/env.h"
#include "platform/text/json.h"
#include "platform/time/rfc3339.h"
#include "snagwell/internal/log_reader.h"

namespace snagwell {
namespace {

constexpr std::string_view kIssued = "new challenge issued";
constexpr std::string_view kAccepted = "challenge accepted";

// The four texts a line is read for; views into the parser's string buffer.
struct LineFields {
  std::string_view time, msg, challenge, forwarded_for;
};

// Whether `key` equals `name` (lower-case letters and "-") without regard to ASCII case.
inline bool sameName(std::string_view key, std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const char n = name[i];
    const char k = key[i];
    if (k != n && (n == '-' || (k | 0x20) != n)) return false;
  }
  return true;
}

// Which of the four fields a key names: exactly or without regard to ASCII case (the four
// names differ in length, so one comparison per key decides).
std::string_view* fieldFor(LineFields& f, std::string_view key) {
  switch (key.size()) {
    case 3:
      return sameName(key, "msg") ? &f.msg : nullptr;
    case 4:
      return sameName(key, "time") ? &f.time : nullptr;
    case 9:
      return sameName(key, "challenge") ? &f.challenge : nullptr;
    case 15:
      return sameName(key, "x-forwarded-for") ? &f.forwarded_for : nullptr;
    default:
      return nullptr;
  }
}

// Decodes a parsed line; false when a field holds something other than a string or null.
// A null document decodes to nothing, as an empty object would.
bool decodeLine(simdjson::dom::element root, LineFields& f) {
  if (root.is_null()) return true;
  simdjson::dom::object object;
  if (root.get_object().get(object)) return false;
  for (auto member : object) {
    std::string_view* field = fieldFor(f, member.key);
    if (field == nullptr) continue;
    auto type = member.value.type();
    if (type == simdjson::dom::element_type::NULL_VALUE) continue;
    if (type != simdjson::dom::element_type::STRING) return false;
    *field = std::string_view(member.value.get_string().value_unsafe());
  }
  return true;
}

// Whether `line` holds "challenge" or a backslash.
bool mayHoldEvent(std::string_view line) {
  constexpr std::string_view kWord = "challenge";
  return ::memmem(line.data(), line.size(), kWord.data(), kWord.size()) != nullptr ||
         std::memchr(line.data(), '\\', line.size()) != nullptr;
}

class LineParser {
 public:
  // Room for lines of 64 KiB to start with (a longer line makes the parser grow); should
  // this allocation fail, the first parse allocates instead.
  LineParser() {
    auto error = parser_.allocate(65536);
    (void)error;
  }

  // Appends the event of one line (without its line feed), if it has one. `line` must have
  // readable padding behind it.
  void Line(std::string_view line, EventList& events) {
    if (line.empty()) return;
    // Both messages that make an event hold "challenge": a line without it, and without a
    // backslash that could spell it in escapes, yields nothing and need not be parsed.
    if (!mayHoldEvent(line)) return;
    Parse(line, events);
  }

  // Appends the line's event, if it has one. `line` must have readable padding behind it.
  void Parse(std::string_view line, EventList& events) {
    simdjson::dom::element root;
    auto error = parser_.parse(line.data(), line.size(), false).get(root);
    if (platform::text::json::IsTextError(error)) {
      // Read as a lenient decoder reads the line: invalid UTF-8 and lone surrogate escapes
      // become U+FFFD.
      simdjson::padded_string fixed(platform::text::json::ReplaceInvalidText(line));
      error = parser_.parse(fixed).get(root);
      if (!error) take(root, events);
      return;
    }
    if (!error) take(root, events);
  }

 private:
  static void take(simdjson::dom::element root, EventList& events) {
    LineFields f;
    if (!decodeLine(root, f) || f.challenge.empty()) return;
    bool accepted;
    if (f.msg == kIssued) {
      accepted = false;
    } else if (f.msg == kAccepted) {
      accepted = true;
    } else {
      return;
    }
    Event& e = events.items.emplace_back();
    e.Challenge = events.Keep(f.challenge);
    e.IP = events.Keep(f.forwarded_for);
    e.Accepted = accepted;
    if (auto t = platform::time::ParseRFC3339(f.time)) e.Time = *t;
  }

  simdjson::dom::parser parser_;
};

void logTooLong(platform::env::Env& env, size_t length) {
  env.Log(fmt::format(
      "snagwell: error scanning log: line of {} bytes is longer than the limit of {} bytes", length,
      kMaxLineBytes));
}

// After a full window without a line feed: the count of bytes from `start` through the line
// feed that ends the line, searched up to `size`, or 0 when it is not written yet.
int64_t endOfLongLine(platform::RandomAccessFile& file, char* buf, size_t buf_size, int64_t start,
                      int64_t size) {
  for (int64_t pos = start + internal::kWindowBytes; pos < size;) {
    size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf_size), size - pos));
    auto n = file.ReadAt(pos, buf, want);
    if (!n || *n == 0) return 0;
    if (const void* lf = std::memchr(buf, '\n', *n)) {
      return pos + (static_cast<const char*>(lf) - buf) + 1 - start;
    }
    pos += static_cast<int64_t>(*n);
  }
  return 0;
}

// The window's bytes are read and parsed a piece at a time through one small buffer, which
// holds the unfinished line of the piece before; the buffer grows as a line needs it, up to
// the line limit. Memory touched stays small, and a piece is parsed while it is in the cache.
constexpr size_t kReadBytes = 65536;

// Reads the `length` bytes of `file` at `start` and parses their complete lines, as
// processChunk parses a window read whole: the events of the lines up to the last line feed
// and the count of those bytes. Lines over the limit are logged once the whole window has
// been read; a window cut short (the file shrank) fails with "unexpected EOF", or "EOF"
// when nothing was read, and logs nothing.
platform::Result<internal::Chunk> readWindow(platform::env::Env& env,
                                             platform::RandomAccessFile& file, int64_t start,
                                             size_t length) {
  internal::Chunk chunk;
  chunk.events = EventList(length);
  chunk.events.items.reserve(length / 256 + 16);
  LineParser parser;
  std::vector<size_t> too_long;  // the lengths of the lines over the limit, in log order

  size_t capacity = std::min(length, kReadBytes);
  std::unique_ptr<char[]> buf(new char[capacity + simdjson::SIMDJSON_PADDING]);
  size_t kept = 0;     // bytes at the front of `buf`: the start of an unfinished line
  size_t skipped = 0;  // bytes of an unfinished line over the limit, dropped from `buf`
  size_t read = 0;     // bytes of the window read so far
  while (read < length) {
    if (kept == capacity) {
      if (capacity < kMaxLineBytes) {
        // Room for a longer line: the lines before it are parsed, their views are gone.
        const size_t grown = std::min(capacity * 2, kMaxLineBytes);
        std::unique_ptr<char[]> bigger(new char[grown + simdjson::SIMDJSON_PADDING]);
        std::memcpy(bigger.get(), buf.get(), kept);
        buf = std::move(bigger);
        capacity = grown;
      } else {
        skipped += kept;  // a full buffer without a line feed: the line is over the limit
        kept = 0;
      }
    }
    const size_t want = std::min(capacity - kept, length - read);
    auto n = file.ReadAt(start + static_cast<int64_t>(read), buf.get() + kept, want);
    if (!n) return platform::Fail(n.error());
    read += *n;
    if (*n < want) return platform::Fail(read == 0 ? "EOF" : "unexpected EOF");
    const size_t filled = kept + *n;
    std::memset(buf.get() + filled, ' ', simdjson::SIMDJSON_PADDING);

    // The complete lines of the buffer; the bytes kept before hold no line feed.
    const char* data = buf.get();
    size_t line_start = 0;
    for (size_t from = kept; from < filled;) {
      const void* found = std::memchr(data + from, '\n', filled - from);
      if (found == nullptr) break;
      const size_t lf = static_cast<size_t>(static_cast<const char*>(found) - data);
      const size_t taken = skipped + lf + 1 - line_start;
      if (taken > kMaxLineBytes) {
        too_long.push_back(taken);
      } else {
        parser.Line(std::string_view(data + line_start, lf - line_start), chunk.events);
      }
      chunk.consumed += static_cast<int64_t>(taken);
      skipped = 0;
      line_start = lf + 1;
      from = lf + 1;
    }
    kept = filled - line_start;
    if (line_start > 0 && kept > 0) std::memmove(buf.get(), data + line_start, kept);
  }
  for (size_t taken : too_long) logTooLong(env, taken);
  return chunk;
}

// The identity of a file as LogRead::file_id holds it: "DEVICE:INODE".
std::string identity(uint64_t device, uint64_t inode) {
  return fmt::format("{}:{}", device, inode);
}
}  // namespace

EventList ParseLog(platform::env::Env& env, simdjson::padded_string_view data) {
  // The texts kept are parts of the lines, never longer once unescaped, so the window's size
  // bounds them (only lines with invalid UTF-8 can need more). Most lines of a busy log are
  // challenge events of a few hundred bytes.
  EventList events(data.size());
  events.items.reserve(data.size() / 256 + 16);
  LineParser parser;
  std::string_view rest = data;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    size_t taken = lf == std::string_view::npos ? rest.size() : lf + 1;
    std::string_view line = rest.substr(0, lf == std::string_view::npos ? rest.size() : lf);
    rest.remove_prefix(taken);
    if (taken > kMaxLineBytes) {
      logTooLong(env, taken);
      continue;
    }
    parser.Line(line, events);
  }
  return events;
}

}  // namespace snagwell

namespace snagwell::internal {

Chunk processChunk(platform::env::Env& env, simdjson::padded_string_view window) {
  size_t lf = window.rfind('\n');
  if (lf == std::string_view::npos) return {};
  Chunk chunk;
  chunk.events =
      ParseLog(env, simdjson::padded_string_view(window.data(), lf + 1, window.capacity()));
  chunk.consumed = static_cast<int64_t>(lf + 1);
  return chunk;
}

std::string fileIdentity(const struct stat& st) {
  return identity(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

platform::Result<LogRead> readLog(platform::env::Env& env, const std::string& path,
                                  int64_t stored_offset, std::string_view stored_id) {
  auto file = env.OpenRandomAccessFile(path);
  if (!file) return platform::Fail(file.error());
  auto st = (*file)->Stat();
  if (!st) return platform::Fail(st.error());
  LogRead result;
  result.file_id = identity(st->device, st->inode);
  const int64_t size = st->size;

  int64_t start = stored_offset;
  if ((!stored_id.empty() && stored_id != result.file_id) || size < start || start < 0) start = 0;
  result.offset = start;
  if (start == size) return result;

  const size_t length = static_cast<size_t>(std::min<int64_t>(size - start, kWindowBytes));
  auto window = readWindow(env, **file, start, length);
  if (!window) return platform::Fail(window.error());
  Chunk chunk = std::move(*window);
  if (chunk.consumed == 0 && static_cast<int64_t>(length) == kWindowBytes) {
    std::unique_ptr<char[]> buf(new char[kReadBytes]);
    if (int64_t skip = endOfLongLine(**file, buf.get(), kReadBytes, start, size); skip > 0) {
      logTooLong(env, static_cast<size_t>(skip));
      chunk.consumed = skip;
    }
  }
  result.events = std::move(chunk.events);
  result.offset = start + chunk.consumed;
  return result;
}

}  // namespace snagwell::internal
