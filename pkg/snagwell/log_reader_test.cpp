/*
 * Tests of ParseLog, processChunk, fileIdentity and readLog. The ParseLog and processChunk cases
 * copy their text into a simdjson padded buffer and check the events, with the log that a FakeEnv
 * collects. ReadLogTest writes a real file in a temporary directory and calls readLog again and
 * again, handing each result's offset and file_id to the next call as the collector's passes do.
 * Through that loop it checks rotation, truncation, unfinished lines, windows, lines over the
 * limit and errors.
 */
#include "snagwell/log_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/gcc_warnings.h"
#include "platform/testing/fake_env.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/unprivileged_testing.h"
#include "platform/time/rfc3339.h"
#include "snagwell/internal/log_reader.h"

namespace snagwell::internal {
namespace {

// Dereferences the parse result unchecked, so it must only be given text that ParseRFC3339
// accepts.
platform::time::Time at(const char* text) { return *platform::time::ParseRFC3339(text); }

// The padded copy supplies the SIMDJSON_PADDING bytes that ParseLog needs behind the data. The
// returned events stay valid after `padded` is gone, because Keep copied their texts into the
// list.
EventList parse(const std::string& text, platform::env::Env& env) {
  simdjson::padded_string padded(text);
  return ParseLog(env, padded);
}
// For cases that do not look at the log: the FakeEnv and whatever it collected are dropped.
EventList parse(const std::string& text) {
  platform::testing::FakeEnv env;
  return parse(text, env);
}

// One issue line with a fixed time and a trailing line feed. `id` and `ip` are pasted in
// unescaped, so they must hold no quote or backslash. Every call gives lines of equal length when
// the id and ip lengths match.
std::string issued(const std::string& id, const std::string& ip) {
  return R"({"time":"2026-09-15T11:55:00Z","level":"INFO","msg":"new challenge issued","challenge":")" +
         id + R"(","x-forwarded-for":")" + ip + "\"}\n";
}

// Each case is parsed on its own and compared whole through Event's operator==, time included.
// `zero` is the default Time that take leaves when "time" is absent or unreadable.
TEST(ParseLogTest, Lines) {
  const platform::time::Time t = at("2026-09-15T11:55:00Z");
  const platform::time::Time zero;
  struct Case {
    const char* name;
    std::string in;
    std::vector<Event> want;
  } cases[] = {
      {"issue", issued("A", "192.0.2.1"), {{"A", "192.0.2.1", false, t}}},
      {"acceptance, zone offset kept",
       R"({"time":"2026-09-15T13:55:00.25+02:00","msg":"challenge accepted","challenge":"A","x-forwarded-for":"192.0.2.1"})",
       {{"A", "192.0.2.1", true, at("2026-09-15T13:55:00.25+02:00")}}},
      {"keys in other case",
       R"({"TIME":"2026-09-15T11:55:00Z","MSG":"challenge accepted","Challenge":"A","X-Forwarded-For":"1"})",
       {{"A", "1", true, t}}},
      {"exact key before folded one",
       R"({"msg":"challenge accepted","MSG":"x","challenge":"A"})",
       {}},
      {"later member wins",
       R"({"msg":"x","msg":"challenge accepted","challenge":"A"})",
       {{"A", "", true, zero}}},
      {"escaped key and value",
       R"({"m\u0073g":"challenge \u0061ccepted","challenge":"A"})",
       {{"A", "", true, zero}}},
      {"the word only in escapes",
       R"({"msg":"\u0063hallenge accepted","\u0063hallenge":"A"})",
       {{"A", "", true, zero}}},
      {"msg differs in case", R"({"msg":"Challenge Accepted","challenge":"A"})", {}},
      {"msg with blank", R"({"msg":"challenge accepted ","challenge":"A"})", {}},
      {"other message", R"({"msg":"request passed","challenge":"A"})", {}},
      {"empty challenge", R"({"msg":"challenge accepted","challenge":""})", {}},
      {"no challenge", R"({"msg":"challenge accepted"})", {}},
      {"null challenge", R"({"msg":"challenge accepted","challenge":null})", {}},
      {"null keeps the earlier value",
       R"({"msg":"challenge accepted","challenge":"A","challenge":null})",
       {{"A", "", true, zero}}},
      {"time as a number skips the line",
       R"({"time":1,"msg":"challenge accepted","challenge":"A"})",
       {}},
      {"challenge as an object skips the line",
       R"({"msg":"challenge accepted","challenge":{}})",
       {}},
      {"other keys may hold anything",
       R"({"n":1.5,"ok":true,"l":[1,{}],"msg":"challenge accepted","challenge":"A"})",
       {{"A", "", true, zero}}},
      {"time not a date",
       R"({"time":"yesterday","msg":"challenge accepted","challenge":"A"})",
       {{"A", "", true, zero}}},
      {"two addresses kept whole",
       R"({"msg":"challenge accepted","challenge":"A","x-forwarded-for":" 1.1.1.1, 2.2.2.2"})",
       {{"A", " 1.1.1.1, 2.2.2.2", true, zero}}},
      {"not JSON", "challenge accepted A\n", {}},
      {"trailing garbage", R"({"msg":"challenge accepted","challenge":"A"} x)", {}},
      {"two objects on a line",
       R"({"msg":"challenge accepted","challenge":"A"}{"msg":"challenge accepted","challenge":"B"})",
       {}},
      {"array", R"([{"msg":"challenge accepted","challenge":"A"}])", {}},
      {"null line", "null\n", {}},
      {"blank and empty lines", "\n\n  \n\r\n", {}},
      {"CRLF line",
       "{\"msg\":\"challenge accepted\",\"challenge\":\"A\"}\r\n",
       {{"A", "", true, zero}}},
      {"invalid UTF-8 in a string reads as U+FFFD",
       "{\"ua\":\"\xff\",\"msg\":\"challenge "
       "accepted\",\"challenge\":\"A\",\"x-forwarded-for\":\"1\xc3\"}",
       {{"A", "1\xef\xbf\xbd", true, zero}}},
      {"lone surrogate escapes read as U+FFFD",
       R"({"msg":"challenge accepted","challenge":"A\udc00","x-forwarded-for":"\ud800x"})",
       {{"A\xef\xbf\xbd", "\xef\xbf\xbdx", true, zero}}},
      {"escaped surrogate pair kept",
       R"({"msg":"challenge accepted","challenge":"\ud83d\ude00","x-forwarded-for":"\ud800"})",
       {{"\xf0\x9f\x98\x80", "\xef\xbf\xbd", true, zero}}},
      {"invalid UTF-8 outside a string",
       "{\"msg\":\"challenge accepted\",\"challenge\":\"A\"}\xff",
       {}},
      {"order kept, bad lines between",
       issued("A", "1") + "garbage\n" +
           R"({"msg":"challenge accepted","challenge":"B","x-forwarded-for":"2"})"
           "\n" +
           issued("C", "3"),
       {{"A", "1", false, t}, {"B", "2", true, zero}, {"C", "3", false, t}}},
  };
  // SCOPED_TRACE names the failing case, since all the cases share one EXPECT.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.in).items, c.want);
  }
}

TEST(ParseLogTest, LineLimit) {
  // A line of exactly the limit (line feed included) is read.
  std::string prefix = R"({"msg":"challenge accepted","challenge":"A","pad":")";
  std::string suffix = "\"}";
  // prefix + padding + suffix comes to kMaxLineBytes - 1 bytes; with its line feed the line is
  // exactly 1048576 bytes. ParseLog skips only when taken > kMaxLineBytes, so this line is kept.
  std::string longest =
      prefix + std::string(kMaxLineBytes - 1 - prefix.size() - suffix.size(), 'x') + suffix;
  ASSERT_EQ(longest.size() + 1, kMaxLineBytes);
  EXPECT_EQ(parse(longest + "\n").items.size(), 1u);

  // One byte more: logged and skipped, the lines after it still count.
  std::string too_long =
      prefix + std::string(kMaxLineBytes - prefix.size() - suffix.size(), 'x') + suffix;
  // The longer line is kMaxLineBytes bytes plus its line feed, so the log reports 1048577. The
  // issue lines on both sides still yield events B and C.
  platform::testing::FakeEnv env;
  EventList list = parse(issued("B", "1") + too_long + "\n" + issued("C", "2"), env);
  const auto& events = list.items;
  std::string log = env.log();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Challenge, "B");
  EXPECT_EQ(events[1].Challenge, "C");
  EXPECT_NE(log.find("snagwell: error scanning log: line of 1048577 bytes is longer than the limit "
                     "of 1048576 bytes\n"),
            std::string::npos)
      << log;
}

// "" has no line feed, so processChunk returns an empty Chunk. A lone "\n" consumes one byte with
// no event. The text after the last line feed is neither parsed nor counted.
TEST(ProcessChunkTest, ConsumesUpToTheLastLineFeed) {
  struct Case {
    std::string in;
    int64_t consumed;
    size_t events;
  } cases[] = {
      {"", 0, 0},
      {R"({"msg":"challenge accepted","challenge":"A"})", 0, 0},  // unfinished line: not parsed
      {issued("A", "1"), static_cast<int64_t>(issued("A", "1").size()), 1},
      {issued("A", "1") + R"({"msg":"challenge accepted","challenge":"B"})",
       static_cast<int64_t>(issued("A", "1").size()), 1},
      {"\n", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    simdjson::padded_string padded(c.in);
    platform::testing::FakeEnv env;
    Chunk chunk = processChunk(env, padded);
    EXPECT_EQ(chunk.consumed, c.consumed);
    EXPECT_EQ(chunk.events.items.size(), c.events);
  }
}

class ReadLogTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = tmp_.File("snagwell.log");
    env_.root = dir_;
  }

  // Truncates by default. Binary mode keeps the bytes exactly as given, "\r\n" included.
  void write(const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream(path_, std::ios::binary | std::ios::out | mode) << text;
  }
  void append(const std::string& text) { write(text, std::ios::app); }
  // ::stat follows symlinks, so this is the identity of the file that path_ names.
  std::string identity() {
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return fileIdentity(st);
  }
  // On failure it returns an empty LogRead (offset 0, no events), so a case fails its checks
  // instead of dereferencing an error.
  LogRead read(int64_t offset, const std::string& id) {
    auto r = readLog(env_, path_, offset, id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : LogRead{};
  }

  platform::testing::TempDir tmp_{"snagwell_reader"};
  platform::testing::FakeEnv env_;
  std::string dir_, path_;
};

// readLog takes the identity from the opened file, so a read through a symlink reports the
// target's device and inode, not the link's.
TEST_F(ReadLogTest, IdentityIsDeviceAndInodeOfTheTarget) {
  write("x\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(fileIdentity(st), std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  auto r = readLog(env_, link, 0, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->file_id, identity());
}

// Start rules, traced: "1:2" is non-empty and differs from `id`, so the read starts at 0. end +
// 100 exceeds the size, so it starts at 0. An empty stored identity is never compared, so the
// stored position holds.
TEST_F(ReadLogTest, StartPosition) {
  const std::string a = issued("A", "1"), b = issued("B", "2");
  write(a + b);
  const std::string id = identity();
  const int64_t end = static_cast<int64_t>(a.size() + b.size());
  struct Case {
    const char* name;
    int64_t offset;
    std::string stored_id;
    int64_t want_offset;
    std::vector<std::string> want_ids;
  } cases[] = {
      {"first run", 0, "", end, {"A", "B"}},
      {"nothing new", end, id, end, {}},
      {"empty stored identity keeps the position", static_cast<int64_t>(a.size()), "", end, {"B"}},
      {"same file goes on", static_cast<int64_t>(a.size()), id, end, {"B"}},
      {"other identity starts at 0", static_cast<int64_t>(a.size()), "1:2", end, {"A", "B"}},
      {"position past the end (truncated) starts at 0", end + 100, id, end, {"A", "B"}},
      {"negative position starts at 0", -5, id, end, {"A", "B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogRead r = read(c.offset, c.stored_id);
    EXPECT_EQ(r.offset, c.want_offset);
    EXPECT_EQ(r.file_id, id);
    std::vector<std::string> ids;
    for (const auto& e : r.events.items) ids.emplace_back(e.Challenge);
    EXPECT_EQ(ids, c.want_ids);
  }
}

TEST_F(ReadLogTest, RotationTruncationAndUnfinishedLines) {
  const std::string a = issued("A", "1"), b = issued("B", "2");
  write(a);
  LogRead first = read(0, "");
  ASSERT_EQ(first.events.items.size(), 1u);

  // An unfinished line is left for later and read whole once its line feed is there.
  append(b.substr(0, 10));
  LogRead partial = read(first.offset, first.file_id);
  EXPECT_TRUE(partial.events.items.empty());
  EXPECT_EQ(partial.offset, first.offset);
  append(b.substr(10));
  LogRead whole = read(partial.offset, partial.file_id);
  ASSERT_EQ(whole.events.items.size(), 1u);
  EXPECT_EQ(whole.events.items[0].Challenge, "B");

  // Truncated in place and grown back past the stored position: reading goes on there.
  write(a + a + b);
  LogRead regrown = read(whole.offset, whole.file_id);
  ASSERT_EQ(regrown.events.items.size(), 1u);
  EXPECT_EQ(regrown.events.items[0].Challenge, "B");

  // A new, empty file at the path: position 0 and its identity.
  std::string old = dir_ + "/old.log";
  // The rename moves the old inode away, and write creates a new empty file. The stored identity
  // now differs, so start is 0, which equals the size, and readLog returns before reading
  // anything.
  ASSERT_EQ(::rename(path_.c_str(), old.c_str()), 0);
  write("");
  LogRead fresh = read(regrown.offset, regrown.file_id);
  EXPECT_TRUE(fresh.events.items.empty());
  EXPECT_EQ(fresh.offset, 0);
  EXPECT_NE(fresh.file_id, regrown.file_id);
  EXPECT_EQ(fresh.file_id, identity());
}

// GCC 12 warns wrongly about the string operator+ of the next two tests (see
// platform/base/gcc_warnings.h).
SUITE_GCC_RESTRICT_FALSE_POSITIVE_BEGIN

TEST_F(ReadLogTest, BacklogOverSeveralWindows) {
  std::string text;
  int lines = 0;
  while (text.size() < 12000000) text += issued("c" + std::to_string(lines++), "198.51.100.7");
  write(text);
  int64_t offset = 0;
  std::string id;
  size_t events = 0;
  std::vector<int64_t> steps;
  for (int run = 0; run < 5 && offset < static_cast<int64_t>(text.size()); ++run) {
    LogRead r = read(offset, id);
    steps.push_back(r.offset - offset);
    EXPECT_LE(r.offset - offset, kWindowBytes);
    EXPECT_EQ(text[r.offset - 1], '\n');
    events += r.events.items.size();
    offset = r.offset;
    id = r.file_id;
  }
  EXPECT_EQ(steps.size(), 3u);
  EXPECT_EQ(offset, static_cast<int64_t>(text.size()));
  EXPECT_EQ(events, static_cast<size_t>(lines));
}

// The file is read through a small buffer: lines that cross its pieces, lines that make it
// grow and lines over the limit must come out as a parse of the whole window does.
TEST_F(ReadLogTest, PiecesOfTheWindowReadAsTheWholeWindow) {
  // A line is 82 bytes plus the id and the padding. "limit" is 82 + 5 + (kMaxLineBytes - 90) =
  // kMaxLineBytes - 3. "over2" is 2 * kMaxLineBytes + 87, which the log must report.
  auto accepted = [](const std::string& id, size_t pad) {
    return R"({"msg":"challenge accepted","challenge":")" + id +
           R"(","x-forwarded-for":"10.0.0.1","pad":")" + std::string(pad, 'x') + "\"}\n";
  };
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += issued("s" + std::to_string(i), "192.0.2.7");
  // 200,087 bytes, more than the 65,536-byte first buffer, so readWindow doubles it twice, to
  // 262,144, before the line feed fits.
  text += accepted("grown", 200000);              // longer than the first buffer
  text += accepted("limit", kMaxLineBytes - 90);  // 3 bytes under the limit
  text += "\n";
  text += accepted("over", kMaxLineBytes + 10);  // over the limit: logged, skipped
  // Longer than even the buffer grown to kMaxLineBytes, so readWindow drops full buffers and
  // counts them in `skipped` until the line feed, then logs the total.
  text += accepted("over2", 2 * kMaxLineBytes);
  for (int i = 0; text.size() < kWindowBytes - 1000; ++i) {
    text += issued("t" + std::to_string(i), "2001:db8::" + std::to_string(i % 97));
  }
  // Left without a line feed, so both readers must stop consuming just before it.
  text += R"({"msg":"new challenge issued","challenge":"unfinished")";
  write(text);

  std::string window = text.substr(0, std::min(text.size(), static_cast<size_t>(kWindowBytes)));
  simdjson::padded_string padded(window);
  platform::testing::FakeEnv whole_env;
  Chunk whole = processChunk(whole_env, padded);

  LogRead pieces = read(0, "");
  EXPECT_EQ(pieces.offset, whole.consumed);
  EXPECT_EQ(pieces.events.items, whole.events.items);
  auto has = [&](std::string_view id) {
    for (const Event& e : pieces.events.items)
      if (e.Challenge == id) return true;
    return false;
  };
  EXPECT_TRUE(has("grown"));
  EXPECT_TRUE(has("limit"));
  EXPECT_FALSE(has("over"));
  // readWindow logs its too-long lines only after the whole window, in log order. That gives the
  // same text ParseLog wrote while parsing.
  EXPECT_EQ(env_.log(), whole_env.log());
  EXPECT_NE(env_.log().find("line of " + std::to_string(2 * kMaxLineBytes + 87) + " bytes"),
            std::string::npos)
      << env_.log();
}

SUITE_GCC_RESTRICT_FALSE_POSITIVE_END

TEST_F(ReadLogTest, WindowWithoutLineFeedMovesPastTheLine) {
  const std::string b = issued("B", "2");
  // 5,300,000 bytes with no line feed fill the 5,000,000-byte window. endOfLongLine then searches
  // the remaining 300,000 bytes, finds nothing and returns 0.
  std::string huge(kWindowBytes + 300000, 'x');
  write(huge);  // its end is not written yet: nothing is consumed
  LogRead waiting = read(0, "");
  EXPECT_EQ(waiting.offset, 0);
  append("\n" + b);
  // The line feed now sits at 5,300,000, so endOfLongLine returns 5,300,001. That count is logged
  // and consumed, and the window itself gave no events.
  LogRead skipped = read(0, waiting.file_id);
  std::string log = env_.log();
  EXPECT_EQ(skipped.offset, static_cast<int64_t>(huge.size() + 1));
  EXPECT_TRUE(skipped.events.items.empty());
  EXPECT_NE(log.find("snagwell: error scanning log: line of 5300001 bytes"), std::string::npos)
      << log;
  LogRead next = read(skipped.offset, skipped.file_id);
  ASSERT_EQ(next.events.items.size(), 1u);
  EXPECT_EQ(next.events.items[0].Challenge, "B");
}

TEST_F(ReadLogTest, FileEndsBeforeTheWindowIsFull) {
  // A sysfs attribute reports 4096 bytes but holds a few: the file "ends" before its size.
  const std::string attr = "/sys/devices/system/cpu/online";
  struct stat st {};
  if (::stat(attr.c_str(), &st) != 0 || st.st_size != 4096) GTEST_SKIP() << "no " << attr;
  platform::testing::FakeEnv sysfs;
  sysfs.root = "/sys/devices/system/cpu";
  // The attribute's stat size is 4096 but its content is shorter. Starting at 0, the read gets
  // some bytes and then stops short, which gives "unexpected EOF".
  auto partly = readLog(sysfs, attr, 0, "");
  ASSERT_FALSE(partly);
  EXPECT_EQ(partly.error().message(), "unexpected EOF");
  // The matching identity keeps the start at 2048. That position lies past the real content, so
  // the first read returns nothing and the error is "EOF".
  auto nothing = readLog(sysfs, attr, 2048, fileIdentity(st));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "EOF");
}

TEST_F(ReadLogTest, Errors) {
  auto missing = readLog(env_, dir_ + "/absent.log", 0, "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(platform::ErrorKind::kNotExist));

  // Opening and Stat succeed on a directory; the error comes from ReadAt, and its kind is not
  // kNotExist.
  auto dir = readLog(env_, dir_, 0, "");  // a directory opens but does not read
  ASSERT_FALSE(dir);
  EXPECT_FALSE(dir.error().Is(platform::ErrorKind::kNotExist));

  // A log that cannot be opened for want of permission is an error, not an absent log. As
  // root the read runs in a child that has dropped its privileges.
  write("x\n");
  ::chmod(path_.c_str(), 0);
  ::chmod(dir_.c_str(), 0755);
  // The outcome comes back as text, tagged with whether its kind is kNotExist, so the parent can
  // check it. It must be a plain error that ends in the system's permission message.
  std::string denied = platform::testing::RunUnprivileged([&] {
    auto r = readLog(env_, path_, 0, "");
    if (r) return std::string("read");
    return std::string(r.error().Is(platform::ErrorKind::kNotExist) ? "not exist: " : "error: ") +
           r.error().message();
  });
  EXPECT_TRUE(denied.starts_with("error: ") && denied.ends_with(": Permission denied")) << denied;
}

}  // namespace
}  // namespace snagwell::internal
