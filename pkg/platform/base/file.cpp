/*
 * Wraps POSIX calls into file helpers that report failures as PosixError values naming the
 * operation and the path. Reads go through loops that repeat on EINTR and on short counts:
 * positional pread for the random-access file object, and sequential read elsewhere. Content given
 * as Pieces reaches a consumer callback in two ways: fileHolds compares it with the file in 64 KiB
 * chunks, and WriteFileAtomic streams it into a fresh temporary file that is synced, closed, set
 * to 0644 and renamed over the target. WriteFileIfChanged calls these two in that order, so its
 * Pieces may run twice. CleanPath and JoinPath work on strings only and never touch the file
 * system.
 */
#include "platform/base/file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

namespace platform {
namespace {

// st_mtim is copied whole, so the nanoseconds survive; the Stat test checks a tv_nsec of 250.
FileInfo infoOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size), st.st_mtim};
}

// Reads up to `n` bytes at `pos`, retrying short reads; gives the count read, or -errno.
ssize_t readAt(int fd, char* buf, size_t n, int64_t pos) {
  size_t got = 0;
  while (got < n) {
    // Each pread names its own position, pos + got, so the descriptor's shared offset is never
    // moved and concurrent callers do not disturb one another.
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(pos + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // Zero means end of file, so reading at or past the end gives a count rather than an error;
    // offset 20 of a 10-byte file gives 0.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// The path is kept only for error texts; the held descriptor pins the opened inode, so a later
// rename onto the path leaves Stat and ReadAt on the original file.
class PosixRandomAccessFile final : public RandomAccessFile {
 public:
  PosixRandomAccessFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  Result<FileInfo> Stat() override {
    struct stat st {};
    // fstat on the descriptor, not stat on path_, is what keeps reporting the old inode after the
    // path is replaced.
    if (::fstat(fd_.get(), &st) != 0) return Fail(PosixError("stat " + path_, errno));
    return infoOf(st);
  }
  Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) override {
    ssize_t got = readAt(fd_.get(), buf, n, offset);
    // readAt returns the errno negated, so negating it again restores the code, e.g. EISDIR when
    // the opened path is a directory.
    if (got < 0) return Fail(PosixError("read " + path_, static_cast<int>(-got)));
    return static_cast<size_t>(got);
  }

 private:
  Fd fd_;
  std::string path_;
};

// Reads exactly `want` bytes unless the file ends first; gives how many were read, or nothing
// on a read error.
std::optional<size_t> readUpTo(int fd, char* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, buf + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // End of file stops the loop early, so a count below `want` means the file is shorter than the
    // content.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Whether the file at `path` holds exactly `content`, read in chunks beside its pieces so
// neither is held whole. Any failure to read or to make the content counts as a difference.
bool fileHolds(const std::string& path, const Pieces& content) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A file that cannot be opened, including a missing one, counts as different, so the caller goes
  // on to write it.
  if (fd.get() < 0) return false;
  // A piece longer than 65536 bytes is compared in several reads; a 70000-byte piece takes 65536
  // and then 4464.
  static constexpr size_t kChunk = 1 << 16;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  bool same = true;
  Status made = content([&](std::string_view piece) {
    while (same && !piece.empty()) {
      size_t want = std::min(piece.size(), kChunk);
      std::optional<size_t> got = readUpTo(fd.get(), buf.get(), want);
      // A short read means the file ended inside this piece; `same` turns false and the loop
      // stops.
      same = got && *got == want && std::memcmp(buf.get(), piece.data(), want) == 0;
      piece.remove_prefix(want);
    }
    // Returning false asks the producer to stop, so nothing more is compared after the first
    // difference.
    return same;
  });
  if (same && made) {
    // All pieces matched; asking for one more byte must give 0, otherwise the file is longer, e.g.
    // the content plus a newline.
    std::optional<size_t> rest = readUpTo(fd.get(), buf.get(), 1);  // the file must end here too
    same = rest && *rest == 0;
  }
  // A failing producer makes this false, so WriteFileIfChanged calls WriteFileAtomic, which runs
  // the producer again and returns its error.
  return same && made;
}

Pieces whole(std::string_view content) {
  // The lambda captures only the view, so the viewed text must outlive it; both overloads use it
  // within the same call. The whole text is one piece, so emit's answer does not matter.
  return [content](const std::function<bool(std::string_view)>& emit) -> Status {
    emit(content);
    return {};
  };
}

// A number for a temporary file's name, drawn afresh each time, so that no generator state is
// shared between threads. O_EXCL settles a collision, so a weak fallback is enough.
uint32_t randomNumber() {
  uint32_t n = 0;
  // GRND_NONBLOCK keeps the call from waiting for entropy; any failure or short count falls
  // through to the clock and pid mix.
  if (::getrandom(&n, sizeof n, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof n)) return n;
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_nsec) ^ (static_cast<uint32_t>(::getpid()) << 12);
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PosixError("stat " + path, errno));
  return infoOf(st);
}

Result<std::unique_ptr<RandomAccessFile>> OpenRandomAccessFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PosixError("open " + path, errno));
  return std::make_unique<PosixRandomAccessFile>(fd, path);
}

Status WriteFileAtomic(const std::string& path, std::string_view content) {
  return WriteFileAtomic(path, whole(content));
}

Status WriteFileAtomic(const std::string& path, const Pieces& content) {
  size_t slash = path.rfind('/');
  // The temporary goes in the target's own directory so the rename stays on one file system.
  // Examples: "/etc/x.conf" gives prefix "/etc/.x.conf.tmp", "x.conf" gives "./.x.conf.tmp", "/x"
  // gives "/.x.tmp".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string prefix = (dir == "/" ? "" : dir) + "/." + base + ".tmp";

  constexpr int kAttempts = 10000;
  std::string tmp;
  int opened = -1;
  for (int attempt = 0; attempt < kAttempts && opened < 0; ++attempt) {
    tmp = prefix + std::to_string(randomNumber());
    opened = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // O_EXCL fails with EEXIST when the name is taken; only that error tries another number. Any
    // other error, such as ENOENT for a missing directory, fails at once with the temporary's
    // name.
    if (opened < 0 && errno != EEXIST) return Fail(PosixError("open " + tmp, errno));
  }
  // Only after all 10000 names collided; the message names the prefix followed by "*".
  if (opened < 0) return Fail(PosixError("open " + prefix + "*", EEXIST));
  Fd fd(opened);

  // From here on every way out but the rename removes the temporary file.
  bool renamed = false;
  // Holds references, so it sees the final `tmp` and a later `renamed`. Declared after `fd`, it
  // runs before fd's destructor; unlinking a name whose descriptor is still open is allowed by
  // POSIX.
  struct RemoveUnlessRenamed {
    const std::string& tmp;
    const bool& renamed;
    ~RemoveUnlessRenamed() {
      if (!renamed) ::unlink(tmp.c_str());
    }
  } remove{tmp, renamed};

  int write_error = 0;
  Status made = content([&](std::string_view piece) {
    size_t done = 0;
    while (done < piece.size()) {
      ssize_t n = ::write(fd.get(), piece.data() + done, piece.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // errno is saved here because the later calls may overwrite it.
        write_error = errno;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  });
  // A write error wins over whatever status the producer returns after it was told to stop.
  if (write_error != 0) return Fail(PosixError("write " + tmp, write_error));
  if (!made) return made;
  // The data is flushed before the rename, so the name never points at content that is not yet on
  // disk.
  if (::fsync(fd.get()) != 0) return Fail(PosixError("sync " + tmp, errno));
  // release() lets close's own error be reported; fd then holds -1 and its destructor closes
  // nothing.
  if (::close(fd.release()) != 0) return Fail(PosixError("close " + tmp, errno));
  // An explicit chmod makes the mode exactly 0644 whatever the umask; an existing target's mode is
  // not carried over.
  if (::chmod(tmp.c_str(), 0644) != 0) return Fail(PosixError("chmod " + tmp, errno));
  // rename replaces a symbolic link itself, not what it points to; onto a directory it fails with
  // EISDIR and the guard removes the temporary.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail(PosixError("rename " + tmp + " " + path, errno));
  }
  renamed = true;
  return {};
}

Result<bool> WriteFileIfChanged(const std::string& path, std::string_view content) {
  return WriteFileIfChanged(path, whole(content));
}

Result<bool> WriteFileIfChanged(const std::string& path, const Pieces& content) {
  if (fileHolds(path, content)) return false;
  if (auto s = WriteFileAtomic(path, content); !s) return Fail(s.error());
  return true;
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PosixError("open " + path, errno));
  std::string data;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PosixError("read " + path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  // `mode` (less the umask) applies only when the file is created; an existing file keeps its mode
  // and is truncated.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(PosixError("open " + path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PosixError("write " + path, errno));
    }
    // A short write drops only the bytes written, and the loop writes the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd.release()) != 0) return Fail(PosixError("close " + path, errno));
  return {};
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // A blocked path fails here one level up: for dir/file/sub the recursion reaches dir/file, a
    // plain file, and the message names it.
    return Fail(PosixError("mkdir " + path, ENOTDIR));
  }
  // Make the parent first, then this element.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // Trailing slashes are skipped first: "a/b/" gives end 3, slash 1, parent "a". A path with no
  // slash, or one only at index 0, has no parent to make.
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved before lstat can overwrite errno.
    int err = errno;
    // Another process may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PosixError("mkdir " + path, err));
  }
  return {};
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." removes the element before it unless that is itself ".."; at the root it vanishes and
      // in a relative path it is kept. Example: "a/../../b" pushes a, pops it, keeps "..", then
      // gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Reached when every element cancels in a relative path, e.g. "a/.."; a rooted path always keeps
  // "/".
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Two empty arguments give "", not the "." that CleanPath would return.
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

Result<std::string> WorkingDirectory() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) return Fail(PosixError("getwd", errno));
    // ERANGE means the buffer was too small, so its size doubles and getcwd runs again.
    buf.resize(buf.size() * 2);
  }
}

}  // namespace platform
