// What a call writes to a file descriptor (1 or 2), for tests of code that writes there
// directly: the command-line layers and the process-wide logger.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace platform::testing {

// Runs `fn` with descriptor `fd` sent to a temporary file, and returns what it wrote.
inline std::string Capture(int fd, const std::function<void()>& fn) {
  (void)std::fflush(nullptr);
  FILE* tmp = std::tmpfile();
  int saved = ::dup(fd);
  ::dup2(fileno(tmp), fd);
  fn();
  (void)std::fflush(nullptr);
  ::dup2(saved, fd);
  ::close(saved);
  std::rewind(tmp);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  (void)std::fclose(tmp);
  return out;
}

}  // namespace platform::testing
