// File-system helpers with the suite's error texts ("open /x: No such file or directory").
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform {

// Owns a file descriptor and closes it on every path out of the scope that holds it.
class Fd {
 public:
  // Takes `fd`; -1 (a failed open) holds nothing.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  // Gives the descriptor up without closing it, for a caller that closes it and checks how.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;  // -1 once released or when nothing was opened
};

// Reads the whole file. Errors: "open PATH: ..." or "read PATH: ..." (a directory fails with
// "read PATH: Is a directory"); a missing file has kind kNotExist.
Result<std::string> ReadFile(const std::string& path);

// Creates or truncates the file, sets its permission bits to `mode` less the umask when it is
// created, writes the data and closes it. Errors name the operation and the path.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// What the status of a file tells its readers.
struct FileInfo {
  uint64_t device = 0;  // with inode, names the file whatever path leads to it
  uint64_t inode = 0;
  int64_t size = 0;             // bytes
  struct timespec modified {};  // the last modification of the content
};

// The status of what `path` names, links followed. Errors: "stat PATH: ..." with errno as the
// code (kNotExist for a missing file).
Result<FileInfo> Stat(const std::string& path);

// A file open for reading at any position. It stays the file that was opened when another
// file takes its path. Safe for concurrent use.
class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  // The status of the open file. Errors: "stat PATH: ...".
  virtual Result<FileInfo> Stat() = 0;
  // Reads up to `n` bytes at `offset` into `buf` and gives how many it read: fewer than `n`
  // only when the file ends first. Errors: "read PATH: ...".
  virtual Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) = 0;
};

// Opens the file for reading. Errors: "open PATH: ..." (kNotExist for a missing file). A
// directory opens; reading it fails.
Result<std::unique_ptr<RandomAccessFile>> OpenRandomAccessFile(const std::string& path);

// A file's content given in pieces, so that a large one need not be held whole: called with a
// consumer, it hands the consumer every piece in order and stops early when the consumer
// returns false. It may be called more than once and must give the same text each time; it
// fails when the text cannot be made.
using Pieces = std::function<Status(const std::function<bool(std::string_view)>&)>;

// Replaces `path` atomically: a new ".BASE.tmpDIGITS" beside it, written, flushed, set to 0644,
// renamed onto it, so that a reader sees the old file or the new one and never a part. On
// failure the temporary file is removed and `path` is untouched; content that cannot be made
// fails with its own error. Safe to call from several threads or processes on one path: each
// call has its own temporary file, and the last rename wins.
Status WriteFileAtomic(const std::string& path, const Pieces& content);
Status WriteFileAtomic(const std::string& path, std::string_view content);

// Writes `content` to `path` through WriteFileAtomic unless the file (links followed) already
// holds exactly these bytes, compared in chunks so that neither is held whole; a file that
// cannot be read counts as different. Gives whether it wrote; false on error.
Result<bool> WriteFileIfChanged(const std::string& path, const Pieces& content);
Result<bool> WriteFileIfChanged(const std::string& path, std::string_view content);

// Creates the directory and every missing parent with `mode` (less the umask). An existing
// directory is fine; an existing non-directory fails with "mkdir PATH: Not a directory".
Status MkdirAll(const std::string& path, mode_t mode);

// Lexical clean-up of a path: repeated separators collapsed, "." elements dropped, ".."
// elements resolved against the element before them (at the root they vanish), no trailing
// separator. The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// Joins the elements with "/" and cleans the result; empty elements are skipped.
std::string JoinPath(std::string_view a, std::string_view b);

// The process's working directory, or the error of getcwd.
Result<std::string> WorkingDirectory();

}  // namespace platform
