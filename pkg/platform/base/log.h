// The process-wide logger and the line writers for standard output and error. Every line goes
// out in one write(2), so lines of concurrent threads or processes never interleave.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace platform::log {

// Writes "YYYY/MM/DD HH:MM:SS " (local time) and the message to standard error, adding a line
// break only when the message does not already end with one. Thread-safe.
void Print(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Prints the message as Print does, then ends the process at once with `status`: both streams
// are already flushed (nothing is buffered), and no destructor or exit handler runs.
[[noreturn]] void Fatal(std::string_view message, int status = 1);

// The date prefix Print would use now, for tests.
std::string Prefix();

}  // namespace platform::log

namespace platform {

// Write text to standard output / standard error as is, in one write(2) (retried on short
// writes). Used for program output and for the command-line layers' usage and errors, which
// carry no date prefix.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

// Ends the process at once with `status`, without clean-up.
[[noreturn]] void Exit(int status);

}  // namespace platform
