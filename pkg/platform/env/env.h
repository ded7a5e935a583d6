// How the suite's packages reach the outside world: finding and running commands, the clock,
// the HTTP exchange, the two output streams, the files they read and write, the environment
// variables they read, and the node root under which a node's fixed paths resolve. A program
// passes DefaultEnv(); a test passes a fake of its own (platform/testing/fake_env.h), so no
// package holds a replaceable global.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/exec.h"
#include "platform/base/file.h"
#include "platform/http/http_client.h"
#include "platform/time/time.h"

namespace platform::env {

class Env {
 public:
  virtual ~Env() = default;

  // Finds an executable on PATH, as platform::LookPath does.
  virtual Result<std::string> LookPath(std::string_view name) = 0;
  // Runs a command to completion, as platform::RunCommand does.
  virtual ProcessOutput RunCommand(const Command& command, Capture capture) = 0;
  // The wall clock now, in the local zone's offset (comparisons use the instant alone).
  virtual time::Time Now() = 0;
  // One HTTP exchange, as platform::http::Do makes it.
  virtual Result<http::Response> HttpDo(const http::Request& request) = 0;
  // Writes text to standard output as it is (the programs' summary lines).
  virtual void Out(std::string_view text) = 0;
  // Logs a message through the process-wide logger (date prefix, standard error).
  virtual void Log(std::string_view message) = 0;

  // Reads the whole file. Errors: those of platform::ReadFile ("open PATH: ...", "read PATH:
  // ..."), kNotExist for a missing file.
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // The status of what `path` names, links followed. Errors: "stat PATH: ..." with errno as
  // the code, kNotExist for a missing file.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // Opens the file for reading at any position; the caller owns the result. Errors: "open
  // PATH: ...", kNotExist for a missing file.
  virtual Result<std::unique_ptr<RandomAccessFile>> OpenRandomAccessFile(
      const std::string& path) = 0;
  // Replaces the file atomically unless it already holds exactly `content`, as
  // platform::WriteFileIfChanged does; gives whether it wrote.
  virtual Result<bool> WriteFileIfChanged(const std::string& path, const Pieces& content) = 0;

  // The value of the environment variable `name`; nothing when it is unset (an empty value
  // is a value).
  virtual std::optional<std::string> Getenv(std::string_view name) = 0;

  // The directory under which the node's fixed paths resolve: "/" on a node.
  virtual std::string Root() = 0;
  // The fixed absolute path `path` (such as "/etc/quorvane") under Root(), cleaned; on a node
  // that is `path` itself.
  std::string NodePath(std::string_view path) { return JoinPath(Root(), path); }
};

// The real world: PATH, posix_spawn, the system clock, libcurl, file descriptors 1 and 2, the
// file system from "/" and the process's environment. Thread-safe; lives for the whole process.
Env& DefaultEnv();

}  // namespace platform::env
