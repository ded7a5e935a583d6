/*
 * Implements the logger and the raw stream writers. Every path ends in writeAll, which hands the
 * text to write(2) and loops until all of it is out. Print first builds the timestamped line as
 * one string, so the line reaches writeAll as a single buffer.
 */
#include "platform/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace platform {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A write interrupted by a signal before sending anything returns -1 with EINTR; it is
      // retried with the same remaining text.
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    // A short write drops only the bytes sent. For example, 10 of 25 bytes written leaves 15 for
    // the next round.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void WriteStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }

[[noreturn]] void Exit(int status) { std::_Exit(status); }

namespace log {

std::string Prefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void Print(std::string_view message) {
  std::string line = Prefix();
  line.reserve(line.size() + message.size() + 1);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

[[noreturn]] void Fatal(std::string_view message, int status) {
  Print(message);
  std::_Exit(status);
}

}  // namespace log
}  // namespace platform
