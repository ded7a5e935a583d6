// The change-only writer of the two generated files: the existing file is compared with the
// new rendering in chunks, and a changed file is replaced by rename, so readers never see a
// part of one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <random>

#include "abuseipdb/abuseipdb_internal.h"

namespace abuseipdb {
namespace {

// Whether the file at `path` holds exactly `content`, read in chunks beside its pieces so
// neither is held whole. Any failure to read or to make the content counts as a difference.
bool fileHolds(const std::string& path, const Pieces& content) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static constexpr size_t kChunk = 1 << 16;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  bool same = true;
  // Reads exactly `want` bytes unless the file ends first; gives how many were read, or
  // nothing on a read error.
  auto readUpTo = [&](size_t want) -> std::optional<size_t> {
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::read(fd, buf.get() + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  };
  platform::Status made = content([&](std::string_view piece) {
    while (same && !piece.empty()) {
      size_t want = std::min(piece.size(), kChunk);
      std::optional<size_t> got = readUpTo(want);
      same = got && *got == want && std::memcmp(buf.get(), piece.data(), want) == 0;
      piece.remove_prefix(want);
    }
    return same;
  });
  if (same && made) {
    std::optional<size_t> rest = readUpTo(1);  // the file must end where the content does
    same = rest && *rest == 0;
  }
  ::close(fd);
  return same && made;
}

Pieces whole(std::string_view content) {
  return [content](const std::function<bool(std::string_view)>& emit) -> platform::Status {
    emit(content);
    return {};
  };
}

uint32_t randomNumber() {
  static std::mt19937 generator{std::random_device{}()};
  return static_cast<uint32_t>(generator());
}

}  // namespace

platform::Result<bool> writeFileIfChanged(const std::string& path, std::string_view content) {
  return writeFileIfChanged(path, whole(content));
}

platform::Result<bool> writeFileIfChanged(const std::string& path, const Pieces& content) {
  if (fileHolds(path, content)) return false;
  if (auto s = writeFileAtomic(path, content); !s) return platform::Fail(s.error());
  return true;
}

platform::Status writeFileAtomic(const std::string& path, std::string_view content) {
  return writeFileAtomic(path, whole(content));
}

platform::Status writeFileAtomic(const std::string& path, const Pieces& content) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string prefix = (dir == "/" ? "" : dir) + "/." + base + ".tmp";

  constexpr int kAttempts = 10000;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kAttempts && fd < 0; ++attempt) {
    tmp = prefix + std::to_string(randomNumber());
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST)
      return platform::Fail(platform::PosixError("open " + tmp, errno));
  }
  if (fd < 0) return platform::Fail(platform::PosixError("open " + prefix + "*", EEXIST));

  // From here on every failure closes and removes the temporary file.
  auto failed = [&](const std::string& op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return platform::Fail(platform::PosixError(op, err));
  };
  int write_error = 0;
  platform::Status made = content([&](std::string_view piece) {
    size_t done = 0;
    while (done < piece.size()) {
      ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_error = errno;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  });
  if (write_error != 0) return failed("write " + tmp, write_error);
  if (!made) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return made;
  }
  if (::fsync(fd) != 0) return failed("sync " + tmp, errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return failed("close " + tmp, errno);
  if (::chmod(tmp.c_str(), 0644) != 0) return failed("chmod " + tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed("rename " + tmp + " " + path, errno);
  return {};
}

}  // namespace abuseipdb
