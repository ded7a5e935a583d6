// For tests that must reach "Permission denied" while running as root (as CI does): runs a
// piece of the test in a forked child that has dropped to the unprivileged user 65534.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace platform::testing {

inline constexpr uid_t kUnprivilegedId = 65534;

// Runs `fn` in a child process with uid, gid and supplementary groups set to 65534 and returns
// what `fn` returned. When not root, `fn` runs in the child as the current user. A failure to
// fork or to drop privileges comes back as a text starting with "unprivileged child: ".
// The child only runs `fn` and leaves with _exit, so it runs no handlers of the parent.
inline std::string RunUnprivileged(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return std::string("unprivileged child: pipe: ") + std::strerror(errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::string("unprivileged child: fork: ") + std::strerror(errno);
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 ||
                             ::setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
                             ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0)) {
      out = std::string("unprivileged child: drop privileges: ") + std::strerror(errno);
    } else {
      out = fn();
    }
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "unprivileged child: ended abnormally (status " + std::to_string(status) + ")";
  }
  return got;
}

}  // namespace platform::testing
