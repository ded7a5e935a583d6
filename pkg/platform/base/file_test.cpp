/*
 * Tests the file helpers against real files in a fresh temporary directory for each fixture. Path
 * cleaning is table-driven; the other tests write files, then check content, mode bits, inode
 * identity and exact error texts. The atomic-writer tests also list the directory after each
 * scenario, proving no temporary file is left. One test runs two writer threads and a reader
 * thread to check that the target always holds one whole version.
 */
#include "platform/base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "platform/testing/unprivileged_testing.h"

namespace platform {
namespace {

TEST(FileTest, CleanPath) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//data//var/", "/data/var"},
      {"/data/./var/../x.db", "/data/x.db"},
      {"/../x", "/x"},
      {"a/../../b", "../b"},
      {"./a/b/", "a/b"},
      {"/home/u/.config/quorvane/quarl.toml", "/home/u/.config/quorvane/quarl.toml"},
  };
  // Streaming the input names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

class FileSystemTest : public ::testing::Test {
 protected:
  platform::testing::TempDir tmp_{"platform_file_test"};
  // Members are initialized in declaration order, so tmp_ has made the directory by the time dir_
  // reads its path.
  const std::string dir_ = tmp_.path();
};

TEST_F(FileSystemTest, ReadWriteAndErrors) {
  std::string p = dir_ + "/f";
  ASSERT_TRUE(WriteFile(p, "abc", 0644));
  EXPECT_EQ(*ReadFile(p), "abc");
  auto missing = ReadFile(dir_ + "/nope");
  ASSERT_FALSE(missing);
  // The expected text is the operation, the path and the system's error text, joined as in the
  // header's format.
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/nope: No such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));
  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir);
  // The directory opens for reading; only the read fails, with EISDIR.
  EXPECT_EQ(dir.error().message(), "read " + dir_ + ": Is a directory");
}

TEST_F(FileSystemTest, MkdirAll) {
  ASSERT_TRUE(MkdirAll(dir_ + "/a/b/c", 0755));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/a/b/c"));
  // The second call returns at the first stat, because the directory exists.
  EXPECT_TRUE(MkdirAll(dir_ + "/a/b", 0755));  // exists already
  ASSERT_TRUE(WriteFile(dir_ + "/file", "", 0644));
  auto blocked = MkdirAll(dir_ + "/file/sub", 0755);
  ASSERT_FALSE(blocked);
  // The message names dir/file, not dir/file/sub, because the recursion meets the plain file
  // first.
  EXPECT_EQ(blocked.error().message(), "mkdir " + dir_ + "/file: Not a directory");
}

TEST_F(FileSystemTest, Stat) {
  ASSERT_TRUE(WriteFile(dir_ + "/f", "12345", 0644));
  // UTIME_OMIT leaves the access time alone; the second entry sets the modification time with 250
  // nanoseconds, so the test can check the nanoseconds survive.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 250}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/f").c_str(), times, 0), 0);
  ASSERT_EQ(::symlink((dir_ + "/f").c_str(), (dir_ + "/link").c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/f").c_str(), &st), 0);
  // The link gives the same device, inode and size as the file, showing that Stat follows links.
  for (const char* name : {"/f", "/link"}) {
    SCOPED_TRACE(name);
    auto info = Stat(dir_ + name);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->size, 5);
    EXPECT_EQ(info->modified.tv_sec, 1700000000);
    EXPECT_EQ(info->modified.tv_nsec, 250);
    EXPECT_EQ(info->device, static_cast<uint64_t>(st.st_dev));
    EXPECT_EQ(info->inode, static_cast<uint64_t>(st.st_ino));
  }
  auto missing = Stat(dir_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + dir_ + "/nope: No such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));
  auto through_file = Stat(dir_ + "/f/x");
  ASSERT_FALSE(through_file);
  // A path through a plain file fails with ENOTDIR, checked as the error code.
  EXPECT_EQ(through_file.error().code(), ENOTDIR);
}

TEST_F(FileSystemTest, RandomAccessFile) {
  const std::string path = dir_ + "/log";
  ASSERT_TRUE(WriteFile(path, "0123456789", 0644));
  auto file = OpenRandomAccessFile(path);
  ASSERT_TRUE(file) << file.error().message();
  char buf[16];
  struct {
    int64_t offset;
    size_t n;
    std::string want;
  } cases[] = {
      {0, 4, "0123"}, {6, 4, "6789"}, {8, 8, "89"}, {10, 4, ""}, {20, 4, ""}, {3, 0, ""},
  };
  // The cases cover a read that the file end shortens ({8, 8} gives "89"), reads at and past the
  // end that give "" rather than an error, and a zero-length read.
  for (const auto& c : cases) {
    auto n = (*file)->ReadAt(c.offset, buf, c.n);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(std::string(buf, *n), c.want) << c.offset << "+" << c.n;
  }

  // The open file stays the one that was opened when another file takes its path.
  auto before = (*file)->Stat();
  ASSERT_TRUE(before);
  ASSERT_TRUE(WriteFile(path + ".new", "other", 0644));
  // The rename gives the path a new inode, but the open object's fstat still reports the old inode
  // and the old size of 10.
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  auto after = (*file)->Stat();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->inode, before->inode);
  EXPECT_EQ(after->size, 10);
  EXPECT_NE(Stat(path)->inode, before->inode);

  auto missing = OpenRandomAccessFile(dir_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/nope: No such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));
  auto dir = OpenRandomAccessFile(dir_);  // a directory opens but does not read
  ASSERT_TRUE(dir);
  auto read = (*dir)->ReadAt(0, buf, sizeof buf);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "read " + dir_ + ": Is a directory");
}

namespace fs = std::filesystem;

// The file's content, or "" when it cannot be read.
std::string readFile(const std::string& path) { return ReadFile(path).value_or(""); }

// Each test of the atomic writer gets a fresh folder.
class AtomicWriteTest : public ::testing::Test {
 protected:
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits. A failed stat leaves st zeroed, giving 0.
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  platform::testing::TempDir tmp_{"platform_write_test"};
  fs::path dir_{tmp_.path()};
};

TEST_F(AtomicWriteTest, Modes) {
  mode_t old_mask = ::umask(077);
  std::string path = (dir_ / "f").string();
  auto w = WriteFileIfChanged(path, "new\n");  // missing: written with 0644 despite the umask
  ::umask(old_mask);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE(*w);
  EXPECT_EQ(modeOf(path), 0644u);
  ::chmod(path.c_str(), 0600);
  // Unchanged content is not rewritten, so the 0600 set by hand survives; changed content produces
  // a new file at 0644.
  EXPECT_FALSE(*WriteFileIfChanged(path, "new\n"));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_TRUE(*WriteFileIfChanged(path, "newer\n"));
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(readFile(path), "newer\n");
  // Same length, other bytes; and a longer and a shorter file.
  for (const char* content : {"NEWER\n", "newer\nand more\n", "n"}) {
    EXPECT_TRUE(*WriteFileIfChanged(path, content));
    EXPECT_EQ(readFile(path), content);
  }
}

TEST_F(AtomicWriteTest, SymbolicLinkTarget) {
  std::string real = (dir_ / "real").string();
  std::string link = (dir_ / "link").string();
  // The temporary stream writes and closes at the end of the statement, before the link is made.
  std::ofstream(real) << "same";
  fs::create_symlink(real, link);
  EXPECT_FALSE(*WriteFileIfChanged(link, "same"));  // compared through the link
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(*WriteFileIfChanged(link, "other"));
  // The rename replaced the link with a plain file, so "real" keeps its old text.
  EXPECT_FALSE(fs::is_symlink(link));  // the link itself is replaced
  EXPECT_EQ(readFile(link), "other");
  EXPECT_EQ(readFile(real), "same");
}

// The content in pieces of many sizes, against files that hold it, or differ from it only
// past the first chunk the comparison reads, or by a missing or an extra last byte.
TEST_F(AtomicWriteTest, ContentInPieces) {
  std::string content;
  // The text grows past 200000 bytes, over three 65536-byte comparison chunks.
  for (int i = 0; content.size() < 200000; ++i)
    content += "\t198.51.100." + std::to_string(i) + " 1;\n";
  auto pieces = [&](const std::function<bool(std::string_view)>& emit) -> Status {
    size_t at = 0;
    // The pieces start at offsets 0, 1, 70001, 70004 and 135540, so they straddle chunk
    // boundaries; byte 150000 falls in the last piece.
    for (size_t size : {size_t{1}, size_t{70000}, size_t{3}, size_t{65536}}) {
      // The consumer's false stops the producer, which still reports success, as the Pieces
      // contract allows.
      if (!emit(std::string_view(content).substr(at, size))) return {};
      at += size;
    }
    emit(std::string_view(content).substr(at));
    return {};
  };
  std::string late_change = content;
  // Flipping the low bit changes that byte and keeps the length the same.
  late_change[150000] ^= 1;
  struct Case {
    const char* name;
    std::string on_disk;
    bool written;
  } cases[] = {
      {"the same", content, false},
      {"another byte past the first chunk", late_change, true},
      {"one byte short", content.substr(0, content.size() - 1), true},
      {"one byte more", content + "\n", true},
      {"empty", "", true},
  };
  std::string path = (dir_ / "f").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::trunc) << c.on_disk;
    auto w = WriteFileIfChanged(path, pieces);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(*w, c.written);
    // Written or not, the file ends up holding the content.
    EXPECT_EQ(readFile(path), content);
  }

  // Content that cannot be made fails the write: the file stays as it was, no temporary left.
  std::ofstream(path, std::ios::trunc) << "old";
  auto failing = [&](const std::function<bool(std::string_view)>& emit) -> Status {
    emit("half of it");
    return Fail("cannot make the rest");
  };
  // "old" is shorter than "half of it", so the comparison fails; the producer then fails inside
  // WriteFileAtomic, and the guard removes the half-written temporary.
  auto w = WriteFileIfChanged(path, failing);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "cannot make the rest");
  EXPECT_EQ(readFile(path), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"f"});
}

TEST_F(AtomicWriteTest, Failures) {
  // The directory does not exist: the creation error, nothing created anywhere.
  std::string missing = (dir_ / "nodir" / "blocklist.conf").string();
  auto w = WriteFileIfChanged(missing, "x");
  ASSERT_FALSE(w);
  std::string prefix = "open " + (dir_ / "nodir" / ".blocklist.conf.tmp").string();
  EXPECT_TRUE(w.error().message().starts_with(prefix)) << w.error().message();
  EXPECT_TRUE(w.error().message().ends_with(": No such file or directory")) << w.error().message();
  std::string digits = w.error().message().substr(prefix.size());
  // find returns npos when no colon is found, and min then keeps the whole string.
  digits.resize(std::min(digits.size(), digits.find(':')));
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
  // std::to_string writes no leading zeros, so only "0" may start with 0.
  EXPECT_TRUE(digits == "0" || digits[0] != '0');
  EXPECT_FALSE(fs::exists(dir_ / "nodir"));

  // The target is a directory: the read fails, the rename fails, the temporary file goes.
  fs::create_directory(dir_ / "adir");
  // Opening the directory works, but reading it fails, which counts as a difference; the temporary
  // ".adir.tmpN" is then made in dir_ and the rename onto the directory fails.
  w = WriteFileIfChanged((dir_ / "adir").string(), "x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message().starts_with("rename " + (dir_ / ".adir.tmp").string()))
      << w.error().message();
  EXPECT_TRUE(w.error().message().ends_with(" " + (dir_ / "adir").string() + ": Is a directory"))
      << w.error().message();
  // Only the directory remains; the guard removed the temporary.
  EXPECT_EQ(entries(), (std::vector<std::string>{"adir"}));
}

TEST_F(AtomicWriteTest, UnwritableDirectory) {
  // A path through a plain file fails with the cause passed on.
  std::ofstream(dir_ / "plain") << "x";
  // Creating the temporary under a plain file fails with ENOTDIR, passed on as the cause.
  auto through_file = WriteFileIfChanged((dir_ / "plain" / "f").string(), "x");
  ASSERT_FALSE(through_file);
  EXPECT_TRUE(through_file.error().message().ends_with(": Not a directory"))
      << through_file.error().message();

  // A directory the writer may not write to; as root the write runs in a child that has
  // dropped its privileges.
  fs::create_directory(dir_ / "ro");
  ::chmod((dir_ / "ro").c_str(), 0555);
  ::chmod(dir_.c_str(), 0755);
  std::string denied = platform::testing::RunUnprivileged([&] {
    auto w = WriteFileIfChanged((dir_ / "ro" / "f").string(), "x");
    // The outcome comes back as a string: "written" or the error message.
    return w ? std::string("written") : w.error().message();
  });
  EXPECT_TRUE(denied.ends_with(": Permission denied")) << denied;
  // The denied open created nothing in ro.
  EXPECT_TRUE(fs::is_empty(dir_ / "ro"));
}

// Two writers at once (two overlapping runs) each use their own temporary file; the target is
// always one whole version and nothing is left behind.
TEST_F(AtomicWriteTest, ConcurrentWriters) {
  std::string path = (dir_ / "blocklist.conf").string();
  // The versions differ in both length and byte, so any mixed or partial file is detected.
  const std::string versions[2] = {std::string(200000, 'a'), std::string(150000, 'b')};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  writers.reserve(2);
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        if (!WriteFileAtomic(path, versions[w])) ++failures;
      }
    });
  }
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      std::string got = readFile(path);
      // An empty read is accepted, because the file is missing until the first rename and readFile
      // then gives "".
      if (!got.empty() && got != versions[0] && got != versions[1]) ++bad;
    }
  });
  for (auto& t : writers) t.join();
  // done is set only after both writers joined, so the reader covers the whole writing period.
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(bad, 0);
  std::string last = readFile(path);
  EXPECT_TRUE(last == versions[0] || last == versions[1]);
  // Each writer's temporary file was renamed or removed, so only the target remains.
  EXPECT_EQ(entries(), (std::vector<std::string>{"blocklist.conf"}));
}

}  // namespace
}  // namespace platform
