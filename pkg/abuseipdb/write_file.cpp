// The change-only writer of the two generated files: the existing file is compared with the
// new rendering in chunks, and a changed file is replaced by rename, so readers never see a
// part of one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "abuseipdb/abuseipdb_internal.h"

namespace abuseipdb {
namespace {

// Whether the file at `path` holds exactly `content`, read in chunks so a large file is not
// held twice. Any failure to read counts as a difference.
bool fileHolds(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0;
  if (same && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) != content.size()) {
    same = false;
  }
  static constexpr size_t kChunk = 1 << 16;
  std::string buf(kChunk, '\0');
  size_t pos = 0;
  while (same) {
    ssize_t n = ::read(fd, buf.data(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      same = false;
    } else if (n == 0) {
      same = pos == content.size();
      break;
    } else {
      size_t got = static_cast<size_t>(n);
      same = got <= content.size() - pos && std::memcmp(buf.data(), content.data() + pos, got) == 0;
      pos += got;
    }
  }
  ::close(fd);
  return same;
}

uint32_t randomNumber() {
  static std::mt19937 generator{std::random_device{}()};
  return static_cast<uint32_t>(generator());
}

}  // namespace

platform::Result<bool> writeFileIfChanged(const std::string& path, std::string_view content) {
  if (fileHolds(path, content)) return false;
  if (auto s = writeFileAtomic(path, content); !s) return platform::Fail(s.error());
  return true;
}

platform::Status writeFileAtomic(const std::string& path, std::string_view content) {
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
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write " + tmp, errno);
    }
    done += static_cast<size_t>(n);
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
