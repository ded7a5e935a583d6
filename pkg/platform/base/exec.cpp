#include "platform/base/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace platform {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Whether the program at `path`, a name holding "/", can be run. It is not searched for, so
// the failure says what is wrong with the file, in lower case:
// exec: "PATH": no such file or directory | permission denied | is a directory
Status checkExecutable(const std::string& path) {
  auto fail = [&](const std::string& why, ErrorKind kind = ErrorKind::kGeneric) {
    return Fail(Error("exec: \"" + path + "\": " + why, kind));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    char buf[256];
    std::string text = strerror_r(err, buf, sizeof buf);
    if (!text.empty()) {
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return fail(text, err == ENOENT ? ErrorKind::kNotExist : ErrorKind::kGeneric);
  }
  if (S_ISDIR(st.st_mode)) return fail("is a directory");
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return fail("permission denied");
  return {};
}

// A SIGCHLD that this process inherited as ignored (or at its default action with
// SA_NOCLDWAIT) makes the kernel reap every child at once, so the wait for it fails with
// ECHILD; the ignored disposition would also pass on to the child through exec. Puts back
// the default action. A handler the program installed itself is left alone.
void restoreChildSignal() {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) != 0) return;
  const bool ignored = current.sa_handler == SIG_IGN;
  const bool no_wait = current.sa_handler == SIG_DFL && (current.sa_flags & SA_NOCLDWAIT) != 0;
  if (!ignored && !no_wait) return;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  (void)::sigaction(SIGCHLD, &dfl, nullptr);
}

// Closes both ends on every path.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() { closeAll(); }
  void closeAll() {
    for (int& fd : fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
};

std::string signalName(int sig) {
  const char* text = ::sigdescr_np(sig);  // unlike strsignal, safe from several threads
  std::string name = text ? text : "signal " + std::to_string(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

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

// A bounded child runs in a process group of its own, out of reach of the signals that the
// terminal or a supervisor sends to our group. While one runs, its group id sits in a slot
// below; a stopping signal kills every registered group and then ends this process by that
// same signal at its default action, so the exit status still tells how it ended. The handler
// only reads lock-free atomics and calls kill, signal and raise, all async-signal-safe.
constexpr int kStoppingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
// Bounded children running at once that the handler covers; a further one still runs, only
// uncovered.
constexpr size_t kGroupSlots = 16;
std::atomic<pid_t> runningGroups[kGroupSlots];  // 0 = free
static_assert(std::atomic<pid_t>::is_always_lock_free);

void killGroupsAndStop(int sig) {
  for (auto& slot : runningGroups) {
    pid_t pgid = slot.load();
    if (pgid > 0) ::kill(-pgid, SIGKILL);
  }
  // Nothing can be done here about a failure; the signal then merely goes unrepeated.
  (void)::signal(sig, SIG_DFL);
  // Blocked while the handler runs; delivered, at its default action, when it returns.
  (void)::raise(sig);
}

// Installs the handler once, only over signals still at their default action: a signal the
// program ignores (nohup's SIGHUP) or handles itself is left alone.
void installStopHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : kStoppingSignals) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) != 0) continue;
      if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction action {};
      action.sa_handler = killGroupsAndStop;
      sigemptyset(&action.sa_mask);
      for (int s : kStoppingSignals) sigaddset(&action.sa_mask, s);
      action.sa_flags = SA_RESTART;
      ::sigaction(sig, &action, nullptr);
    }
  });
}

sigset_t stoppingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStoppingSignals) sigaddset(&set, s);
  return set;
}

// Holds a running child's group in a slot until released.
class GroupSlot {
 public:
  GroupSlot() = default;
  GroupSlot(const GroupSlot&) = delete;
  GroupSlot& operator=(const GroupSlot&) = delete;
  ~GroupSlot() { Release(); }

  // Registers the group; a no-op when every slot is taken.
  void Hold(pid_t pgid) {
    for (auto& slot : runningGroups) {
      pid_t free = 0;
      if (slot.compare_exchange_strong(free, pgid)) {
        slot_ = &slot;
        return;
      }
    }
  }
  void Release() {
    if (slot_ != nullptr) slot_->store(0);
    slot_ = nullptr;
  }

 private:
  std::atomic<pid_t>* slot_ = nullptr;  // null when nothing is held
};

// The argument and environment vectors handed to posix_spawn. argv points into `path` and
// `command`, which must outlive this; envp points into the strings held here.
class ChildVectors {
 public:
  ChildVectors(const std::string& path, const Command& command)
      : env_strings_(buildEnvironment(command.env)) {
    argv_.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : command.args) argv_.push_back(const_cast<char*>(a.c_str()));
    argv_.push_back(nullptr);
    envp_.reserve(env_strings_.size() + 1);
    for (auto& e : env_strings_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  ChildVectors(const ChildVectors&) = delete;
  ChildVectors& operator=(const ChildVectors&) = delete;

  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> env_strings_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// Starts the program at `path` with standard input from /dev/null and standard output and
// error onto the given descriptors. A bounded command's child leads a process group of its
// own, held in `group` before the stopping signals are let through again. Stores the child's
// id in `pid` and returns posix_spawn's code (0 on success).
int spawnChild(const std::string& path, const Command& command, int stdout_fd, int stderr_fd,
               GroupSlot& group, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);

  ChildVectors vectors(path, command);

  const bool bounded = command.timeout.count() > 0;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The stopping signals stay blocked from the spawn until the group is registered, so one
  // that arrives in between is handled only once the handler can reach the group. The child
  // gets the mask as it was. The mask is this thread's: in a program with several threads a
  // signal taken by another one in that moment would miss the new group.
  sigset_t saved_mask;
  if (bounded) {
    installStopHandler();
    sigset_t stopping = stoppingSignals();
    ::pthread_sigmask(SIG_BLOCK, &stopping, &saved_mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &saved_mask);
  }
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, vectors.argv(), vectors.envp());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (bounded) {
    if (rc == 0) group.Hold(pid);
    ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  }
  return rc;
}

// Reads the child's standard output (and standard error, when `err_fd` is open) into
// `result` until both reach end of file. With a non-zero `timeout`, reading stops at the
// deadline and the child's whole group is killed. Returns whether the time ran out.
bool drainPipes(int out_fd, int err_fd, pid_t pid, std::chrono::milliseconds timeout,
                ProcessOutput& result) {
  const bool bounded = timeout.count() > 0;
  struct pollfd pfds[2];
  int nfds = 0;
  pfds[nfds++] = {out_fd, POLLIN, 0};
  if (err_fd >= 0) pfds[nfds++] = {err_fd, POLLIN, 0};
  std::string* sinks[2] = {&result.output, &result.errors};
  int open_count = nfds;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (open_count > 0) {
    int wait_ms = -1;
    if (bounded) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(-pid, SIGKILL);
        return true;
      }
      wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 60000));
    }
    int ready = ::poll(pfds, nfds, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    for (int i = 0; i < nfds; ++i) {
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
  return false;
}

// Waits for the child's end and reaps it, returning its wait status. A bounded child is first
// waited for without reaping: the group id cannot be reused while the child is unreaped, so
// the slot is released before the id becomes free.
Result<int> reapChild(pid_t pid, bool bounded, GroupSlot& group) {
  if (bounded) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    group.Release();
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return Fail(PosixError("wait", errno));
  }
  return wstatus;
}

// The outcome of a reaped child: success on exit status 0, else the reason.
Status childStatus(int wstatus, bool timed_out, std::chrono::milliseconds timeout) {
  if (timed_out) {
    auto ms = timeout.count();
    std::string bound =
        ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
    return Fail(Error("timed out after " + bound, ErrorKind::kTimeout));
  }
  if (WIFEXITED(wstatus)) {
    int code = WEXITSTATUS(wstatus);
    if (code != 0)
      return Fail(Error("exit status " + std::to_string(code), ErrorKind::kExit, code));
  } else if (WIFSIGNALED(wstatus)) {
    int sig = WTERMSIG(wstatus);
    return Fail(Error("signal: " + signalName(sig), ErrorKind::kExit, -sig));
  }
  return {};
}

}  // namespace

Result<std::string> LookPath(std::string_view file) {
  std::string name(file);
  auto not_found = [&] {
    return Fail("exec: \"" + name + "\": executable file not found in $PATH");
  };
  if (name.find('/') != std::string::npos) {
    if (auto s = checkExecutable(name); !s) return Fail(s.error());
    return name;
  }
  // Only absolute entries are searched: an empty entry (a leading, trailing or doubled ':')
  // or a relative one would resolve against the working directory, and these programs run
  // as root. An unset or empty PATH therefore finds nothing.
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env ? path_env : "";
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return not_found();
}

ProcessOutput RunCommand(const Command& command, Capture capture) {
  ProcessOutput result;
  auto path = LookPath(command.name);
  if (!path) {
    result.status = Fail(path.error());
    return result;
  }

  restoreChildSignal();
  Pipe out, err;
  if (::pipe2(out.fds, O_CLOEXEC) != 0 ||
      (capture == Capture::kStdout && ::pipe2(err.fds, O_CLOEXEC) != 0)) {
    result.status = Fail(PosixError("pipe", errno));
    return result;
  }

  GroupSlot group;
  pid_t pid = 0;
  int stderr_fd = capture == Capture::kStdout ? err.fds[1] : out.fds[1];
  int rc = spawnChild(*path, command, out.fds[1], stderr_fd, group, pid);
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

  const bool timed_out = drainPipes(out.fds[0], err.fds[0], pid, command.timeout, result);
  auto wstatus = reapChild(pid, command.timeout.count() > 0, group);
  if (!wstatus) {
    result.status = Fail(wstatus.error());
    return result;
  }
  result.status = childStatus(*wstatus, timed_out, command.timeout);
  return result;
}

}  // namespace platform
