// Child processes: run a program with an argument vector (never a shell), standard input from
// /dev/null, and capture its output. The program name is found on PATH by our own lookup.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform {

struct Command {
  std::string name;               // a name looked up on PATH, or a path holding "/"
  std::vector<std::string> args;  // the arguments after the program name
  // "NAME=value" entries that replace or add to the inherited environment.
  std::vector<std::string> env;
  // A bound on the run; zero waits without limit. With a bound the child runs in a process
  // group of its own, and on expiry the whole group is killed (SIGKILL), so a helper the child
  // started cannot keep the pipes open. Such a group no longer gets the terminal's or a
  // supervisor's signals, so while it runs SIGHUP, SIGINT, SIGQUIT and SIGTERM (those still at
  // their default action) first kill the group and then end this process by the same signal.
  std::chrono::milliseconds timeout{0};
};

enum class Capture {
  kStdout,    // capture standard output; standard error is kept apart in ProcessOutput::errors
  kCombined,  // standard output and standard error through one pipe, in the order written
};

struct ProcessOutput {
  std::string output;  // what was captured
  std::string errors;  // standard error, with Capture::kStdout only
  // Empty on exit status 0. Otherwise the reason: could not start (the lookup's or the
  // system's message), "exit status N" (kind kExit, code N) or "signal: NAME" (kind kExit,
  // code -signal number), or "timed out after 3600s" (or "300ms"; kind kTimeout).
  Status status;
};

// Finds an executable regular file named `file` in the absolute PATH entries; empty and
// relative entries are skipped, so the working directory is never searched, and an unset or
// empty PATH finds nothing. Fails with:
// exec: "NAME": executable file not found in $PATH
// A name holding "/" is not searched for but checked as it is; its failure says why:
// exec: "PATH": no such file or directory (kind kNotExist), or permission denied (also for a
// file that is not a regular one), or is a directory.
Result<std::string> LookPath(std::string_view file);

// Runs the command to completion, or until its time limit. Thread-safe. A SIGCHLD that the
// process inherited as ignored is first put back to its default action, since the wait for
// the child could not work otherwise.
ProcessOutput RunCommand(const Command& command, Capture capture);

// The shape of RunCommand, for packages that let tests put in a fake.
using CommandRunner = std::function<ProcessOutput(const Command&, Capture)>;
// The shape of LookPath, likewise.
using PathLookup = std::function<Result<std::string>(std::string_view)>;

}  // namespace platform
