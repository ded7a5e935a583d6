// How the suite's packages reach the outside world: finding and running commands, the clock,
// the HTTP exchange and the two output streams. A program passes DefaultEnv(); a test passes a
// fake of its own (platform/testing/fake_env.h), so no package holds a replaceable global.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/exec.h"
#include "platform/http/http_client.h"
#include "platform/time/time.h"

namespace platform {

class Env {
 public:
  virtual ~Env() = default;

  // Finds an executable on PATH, as platform::LookPath does.
  virtual Result<std::string> LookPath(std::string_view name) = 0;
  // Runs a command to completion, as platform::RunCommand does.
  virtual ProcessOutput RunCommand(const Command& command, Capture capture) = 0;
  // The wall clock now, in the local zone's offset (comparisons use the instant alone).
  virtual Time Now() = 0;
  // One HTTP exchange, as platform::http::Do makes it.
  virtual Result<http::Response> HttpDo(const http::Request& request) = 0;
  // Writes text to standard output as it is (the programs' summary lines).
  virtual void Out(std::string_view text) = 0;
  // Logs a message through the process-wide logger (date prefix, standard error).
  virtual void Log(std::string_view message) = 0;
};

// The real world: PATH, posix_spawn, the system clock, libcurl, file descriptors 1 and 2.
// Thread-safe; lives for the whole process.
Env& DefaultEnv();

}  // namespace platform
