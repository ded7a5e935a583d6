/*
 * Finds executables on PATH and runs a command to completion. RunCommand first resolves the name
 * with LookPath, then opens pipes, spawns the child with stdin on /dev/null and a merged
 * environment, and polls the pipes until both reach end of file or the time limit passes. It then
 * reaps the child and turns its wait status into the result's status, keeping whatever output was
 * read. With a time limit, the child gets its own process group so a kill reaches its descendants
 * too.
 */
#include "platform/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace platform {
namespace {

// Accepts only a regular file with at least one of the owner, group or other execute bits set.
// Directories and missing paths give false.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Closes both ends on every path.
struct Pipe {
  // -1 marks a closed end. closeAll resets each end, so an end is never closed twice.
  int fds[2] = {-1, -1};
  ~Pipe() { closeAll(); }
  void closeAll() {
    for (int& fd : fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
};

// Lowercases the first letter of the description: SIGKILL's "Killed" becomes "killed". A signal
// without a description gives "signal N".
std::string signalName(int sig) {
  const char* text = ::sigdescr_np(sig);  // unlike strsignal, safe from several threads
  std::string name = text ? text : "signal " + std::to_string(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

// Copies the inherited environment minus each entry whose name matches an override, then appends
// the overrides. Example: inherited "TZ=Europe/Berlin" with the override "TZ=UTC" leaves only
// "TZ=UTC", at the end. An entry without '=' is compared by its whole text.
std::vector<std::string> buildEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& o : overrides) {
      if (std::string_view(o).substr(0, o.find('=')) == key) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

}  // namespace

Result<std::string> LookPath(std::string_view file) {
  std::string name(file);
  // A name containing '/' is checked as given, without a PATH search.
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return Fail("exec: \"" + name + "\": executable file not found in $PATH");
  }
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env ? path_env : "";
  size_t start = 0;
  // The <= lets an empty last element be tried. "/bin:" tries "/bin/NAME" and then "./NAME", and
  // an unset PATH tries only "./NAME".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string dir(path.substr(start, end - start));
    if (dir.empty()) dir = ".";
    std::string candidate = std::move(dir);
    candidate += '/';
    candidate += name;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return Fail("exec: \"" + name + "\": executable file not found in $PATH");
}

// A failure before the spawn returns that error with empty output.
ProcessOutput RunCommand(const Command& command, Capture capture) {
  ProcessOutput result;
  auto path = LookPath(command.name);
  if (!path) {
    result.status = Fail(path.error());
    return result;
  }

  Pipe out, err;
  // A second pipe exists only for kStdout. In combined mode both streams share one pipe, so their
  // order is kept.
  if (::pipe2(out.fds, O_CLOEXEC) != 0 ||
      (capture == Capture::kStdout && ::pipe2(err.fds, O_CLOEXEC) != 0)) {
    result.status = Fail(PosixError("pipe", errno));
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads /dev/null, never the caller's standard input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(
      &actions, capture == Capture::kStdout ? err.fds[1] : out.fds[1], STDERR_FILENO);

  std::vector<std::string> env_strings = buildEnvironment(command.env);
  std::vector<char*> argv;
  // argv[0] is the resolved path, not the name as given.
  argv.push_back(const_cast<char*>(path->c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  // envp points into env_strings, which must stay alive until the spawn returns.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A timeout of zero or less means no limit.
  const bool bounded = command.timeout.count() > 0;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (bounded) {
    // Process group 0 makes the child lead a new group whose id is its pid, which kill(-pid)
    // targets below.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    result.status = Fail(PosixError("fork/exec " + *path, rc));
    return result;
  }
  ::close(out.fds[1]);
  out.fds[1] = -1;
  if (err.fds[1] >= 0) {
    ::close(err.fds[1]);
    err.fds[1] = -1;
  }

  // Drain both pipes until both reach end of file.
  struct pollfd pfds[2];
  int nfds = 0;
  pfds[nfds++] = {out.fds[0], POLLIN, 0};
  if (err.fds[0] >= 0) pfds[nfds++] = {err.fds[0], POLLIN, 0};
  // The sinks index matches pfds: slot 0 is the output pipe, slot 1 the separate error pipe when
  // there is one.
  std::string* sinks[2] = {&result.output, &result.errors};
  int open_count = nfds;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + command.timeout;
  bool timed_out = false;
  while (open_count > 0) {
    int wait_ms = -1;
    if (bounded) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Once the deadline passes, the whole group is killed and reading stops. The output read so
      // far is kept.
      if (left.count() <= 0) {
        ::kill(-pid, SIGKILL);
        timed_out = true;
        break;
      }
      // One extra millisecond keeps poll from waking just short of the deadline, so 300 ms left
      // waits 301. The cap of 60 seconds keeps the value within int.
      wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 60000));
    }
    int ready = ::poll(pfds, nfds, wait_ms);
    if (ready < 0) {
      // An interrupted poll is retried. Any other poll error ends the reading.
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    for (int i = 0; i < nfds; ++i) {
      // A stream already at end of file has fd -1, which poll skips.
      if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
      ssize_t n = ::read(pfds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        pfds[i].fd = -1;
        --open_count;
      }
    }
  }

  int wstatus = 0;
  // The child is reaped in every case, even after a kill, retrying on EINTR.
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) {
      result.status = Fail(PosixError("wait", errno));
      return result;
    }
  }
  if (timed_out) {
    auto ms = command.timeout.count();
    // Whole seconds print as seconds, others as milliseconds: 2000 gives "2s" and 300 gives
    // "300ms".
    std::string bound = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
    result.status = Fail(Error("timed out after " + bound, ErrorKind::kTimeout));
  } else if (WIFEXITED(wstatus)) {
    int code = WEXITSTATUS(wstatus);
    if (code != 0) {
      // Exit status zero leaves the status a success. Any other code becomes the error code.
      result.status = Fail(Error("exit status " + std::to_string(code), ErrorKind::kExit, code));
    }
  } else if (WIFSIGNALED(wstatus)) {
    int sig = WTERMSIG(wstatus);
    // A killing signal gives the negated signal number as the code: SIGTERM (15) gives -15 with
    // "signal: terminated".
    result.status = Fail(Error("signal: " + signalName(sig), ErrorKind::kExit, -sig));
  }
  return result;
}

}  // namespace platform
