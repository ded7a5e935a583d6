// The incremental log reader. A pass reads one window of at most kWindowBytes from the stored
// position into a buffer with simdjson's padding behind it, keeps the bytes up to the window's
// last line feed, and parses each of those lines in place (no copy of the window). The
// position only ever advances to just past a line feed, so a line the writer has not finished
// is read whole by a later pass.
#include "snagwell/log_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/base/file.h"
#include "platform/env/env.h"
#include "platform/text/json.h"
#include "snagwell/snagwell_internal.h"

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

class LineParser {
 public:
  // Room for lines of 64 KiB to start with (a longer line makes the parser grow); should
  // this allocation fail, the first parse allocates instead.
  LineParser() {
    auto error = parser_.allocate(65536);
    (void)error;
  }

  // Appends the line's event, if it has one. `line` must have readable padding behind it.
  void Parse(std::string_view line, EventList& events) {
    simdjson::dom::element root;
    auto error = parser_.parse(line.data(), line.size(), false).get(root);
    if (platform::json::IsTextError(error)) {
      // Read as a lenient decoder reads the line: invalid UTF-8 and lone surrogate escapes
      // become U+FFFD.
      simdjson::padded_string fixed(platform::json::ReplaceInvalidText(line));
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
    if (auto t = platform::ParseRFC3339(f.time)) e.Time = *t;
  }

  simdjson::dom::parser parser_;
};

void logTooLong(platform::Env& env, size_t length) {
  env.Log(fmt::format(
      "snagwell: error scanning log: line of {} bytes is longer than the limit of {} bytes", length,
      kMaxLineBytes));
}

// Reads up to `n` bytes at `pos`, retrying short reads; returns the count read or -errno.
ssize_t readAt(int fd, char* buf, size_t n, int64_t pos) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(pos + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// After a full window without a line feed: the count of bytes from `start` through the line
// feed that ends the line, searched up to `size`, or 0 when it is not written yet.
int64_t endOfLongLine(int fd, char* buf, size_t buf_size, int64_t start, int64_t size) {
  for (int64_t pos = start + kWindowBytes; pos < size;) {
    size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf_size), size - pos));
    ssize_t n = readAt(fd, buf, want, pos);
    if (n <= 0) return 0;
    if (const void* lf = std::memchr(buf, '\n', static_cast<size_t>(n))) {
      return pos + (static_cast<const char*>(lf) - buf) + 1 - start;
    }
    pos += n;
  }
  return 0;
}

}  // namespace

EventList ParseLog(platform::Env& env, simdjson::padded_string_view data) {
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
    if (line.empty()) continue;
    // Both messages that make an event hold "challenge": a line without it, and without a
    // backslash that could spell it in escapes, yields nothing and need not be parsed.
    if (line.find("challenge") == std::string_view::npos &&
        line.find('\\') == std::string_view::npos) {
      continue;
    }
    parser.Parse(line, events);
  }
  return events;
}

Chunk processChunk(platform::Env& env, simdjson::padded_string_view window) {
  size_t lf = window.rfind('\n');
  if (lf == std::string_view::npos) return {};
  Chunk chunk;
  chunk.events =
      ParseLog(env, simdjson::padded_string_view(window.data(), lf + 1, window.capacity()));
  chunk.consumed = static_cast<int64_t>(lf + 1);
  return chunk;
}

std::string fileIdentity(const struct stat& st) {
  return fmt::format("{}:{}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

platform::Result<LogRead> readLog(platform::Env& env, const std::string& path,
                                  int64_t stored_offset, std::string_view stored_id) {
  platform::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return platform::Fail(platform::PosixError("open " + path, errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0)
    return platform::Fail(platform::PosixError("stat " + path, errno));
  LogRead result;
  result.file_id = fileIdentity(st);
  const int64_t size = st.st_size;

  int64_t start = stored_offset;
  if ((!stored_id.empty() && stored_id != result.file_id) || size < start || start < 0) start = 0;
  result.offset = start;
  if (start == size) return result;

  const size_t length = static_cast<size_t>(std::min<int64_t>(size - start, kWindowBytes));
  const size_t capacity = length + simdjson::SIMDJSON_PADDING;
  // Left uninitialised: every byte the parser looks at is read from the file first, and the
  // padding's content does not matter to it.
  std::unique_ptr<char[]> buf(new char[capacity]);
  ssize_t n = readAt(file.get(), buf.get(), length, start);
  if (n < 0) return platform::Fail(platform::PosixError("read " + path, static_cast<int>(-n)));
  if (static_cast<size_t>(n) < length) {
    return platform::Fail(n == 0 ? "EOF" : "unexpected EOF");
  }
  std::memset(buf.get() + length, ' ', simdjson::SIMDJSON_PADDING);

  Chunk chunk = processChunk(env, simdjson::padded_string_view(buf.get(), length, capacity));
  if (chunk.consumed == 0 && static_cast<int64_t>(length) == kWindowBytes) {
    if (int64_t skip = endOfLongLine(file.get(), buf.get(), length, start, size); skip > 0) {
      logTooLong(env, static_cast<size_t>(skip));
      chunk.consumed = skip;
    }
  }
  result.events = std::move(chunk.events);
  result.offset = start + chunk.consumed;
  return result;
}

}  // namespace snagwell
