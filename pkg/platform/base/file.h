// File-system helpers with the suite's error texts ("open /x: No such file or directory").
#pragma once

#include <sys/types.h>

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
