/*
 * Runs real programs through sh to check RunCommand's capture modes, failure texts, environment
 * handling, time limit and stop-signal handling, and LookPath's search rules. Several tests change
 * process-wide state such as PATH, the working directory and the SIGCHLD disposition; the LookPath
 * fixture and the SIGCHLD test put theirs back. The stop-signal test forks a runner process, so
 * the signals it sends end that runner and not the test binary.
 */
#include "platform/base/exec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

// With kStdout, standard error goes to its own pipe and lands in errors.
TEST(ExecTest, CapturesStdoutAlone) {
  auto out = RunCommand({"sh", {"-c", "echo out; echo err >&2"}, {}}, Capture::kStdout);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.output, "out\n");
  EXPECT_EQ(out.errors, "err\n");
}

// kCombined hands both descriptors the same pipe, so the interleaving as written survives.
TEST(ExecTest, CombinedKeepsOrder) {
  auto out =
      RunCommand({"sh", {"-c", "echo 1; echo 2 >&2; echo 3; echo 4 >&2"}, {}}, Capture::kCombined);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.output, "1\n2\n3\n4\n");
}

// Each script's failure text and code: a normal exit gives its status as code, a signal gives the
// negated signal number, e.g. kill -9 gives code -9.
TEST(ExecTest, FailureTexts) {
  struct {
    const char* script;
    const char* want;
    int code;
  } cases[] = {
      {"exit 3", "exit status 3", 3},
      {"exit 255", "exit status 255", 255},
      {"kill -9 $$", "signal: killed", -9},
      {"kill -TERM $$", "signal: terminated", -15},
  };
  for (const auto& c : cases) {
    auto out = RunCommand({"sh", {"-c", c.script}, {}}, Capture::kCombined);
    ASSERT_FALSE(out.status) << c.script;
    EXPECT_EQ(out.status.error().message(), c.want);
    EXPECT_TRUE(out.status.error().Is(ErrorKind::kExit));
    EXPECT_EQ(out.status.error().code(), c.code);
  }
}

// The lookup fails first, so nothing is spawned and the message is LookPath's.
TEST(ExecTest, NotFoundOnPath) {
  auto out = RunCommand({"no-such-tool-here", {}, {}}, Capture::kStdout);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(),
            "exec: \"no-such-tool-here\": executable file not found in $PATH");
}

// The Command's TZ entry replaces the inherited one while EXEC_TEST_KEEP passes through; cat reads
// /dev/null, so it ends at once and adds nothing.
TEST(ExecTest, StdinIsNullAndEnvironmentOverrides) {
  setenv("EXEC_TEST_KEEP", "kept", 1);
  setenv("TZ", "Europe/Berlin", 1);
  auto out =
      RunCommand({"sh", {"-c", "cat; echo \"$TZ $EXEC_TEST_KEEP\""}, {"TZ=UTC"}}, Capture::kStdout);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.output, "UTC kept\n");
  unsetenv("TZ");
}

TEST(ExecTest, LookPathSkipsNonExecutables) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->front(), '/');
  // A regular file without execute bits fails even when named by path.
  EXPECT_FALSE(LookPath("/etc/passwd"));
}

TEST(RunCommandTest, TimeLimitKillsTheWholeGroup) {
  // The shell's background child inherits the output pipe; only killing the group ends the run.
  Command cmd{"sh", {"-c", "echo started; sleep 30 & sleep 30"}, {}};
  // 300 ms is not whole seconds, so the message gives milliseconds.
  cmd.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  ProcessOutput out = RunCommand(cmd, Capture::kCombined);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.status.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(out.status.error().message(), "timed out after 300ms");
  // Output read before the deadline is kept.
  EXPECT_EQ(out.output, "started\n");
  // Far below the 30 s sleeps: the run could only end this early if the background sleep, which
  // holds the pipe too, was killed along with the shell.
  EXPECT_LT(took, std::chrono::seconds(20));
}

// A bounded run that ends in time reports its exit status as usual and still gets the environment
// override.
TEST(RunCommandTest, BoundedRunThatEndsInTime) {
  Command cmd{"sh", {"-c", "echo \"$TZ\"; exit 3"}, {"TZ=UTC"}};
  cmd.timeout = std::chrono::seconds(30);
  ProcessOutput out = RunCommand(cmd, Capture::kCombined);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "exit status 3");
  EXPECT_EQ(out.output, "UTC\n");
}

// A scratch tree: work/ is the working directory during a test and holds an executable "tool",
// as do bin/ and work/rel/; PATH is set per case. Both are restored afterwards.
class LookPathTest : public ::testing::Test {
 protected:
  // bin/, work/ and work/rel/ hold an executable tool, noexec/ holds a 0644 one, dir/tool is a
  // directory and empty/ is empty. The working directory becomes work/, so ".", "rel" and
  // "../work" would all find a tool if relative entries were searched.
  void SetUp() override {
    for (const char* d : {"/bin", "/empty", "/work/rel", "/noexec", "/dir/tool"}) {
      std::filesystem::create_directories(dir_ + d);
    }
    for (const char* d : {"/bin", "/work", "/work/rel"}) tool(dir_ + d + "/tool", 0755);
    tool(dir_ + "/noexec/tool", 0644);
    const char* path = std::getenv("PATH");
    if (path != nullptr) saved_path_ = path;
    saved_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_ + "/work");
  }
  // PATH is unset again when it was unset before SetUp.
  void TearDown() override {
    std::filesystem::current_path(saved_cwd_);
    if (saved_path_) {
      setenv("PATH", saved_path_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }
  static void tool(const std::string& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\n";
    chmod(path.c_str(), mode);
  }

  // tmp_ must stay declared before dir_, which is initialised from it.
  platform::testing::TempDir tmp_{"exec_test"};
  const std::string dir_ = tmp_.path();
  std::optional<std::string> saved_path_;
  std::filesystem::path saved_cwd_;
};

// An empty entry, ".", "rel" and "../work" all point at a directory with an executable tool, so
// not_found for them shows they are skipped; noexec/ and dir/ never match either, and bin/ is
// found wherever it sits in the list.
TEST_F(LookPathTest, NeverTheWorkingDirectory) {
  const std::string bin = dir_ + "/bin";
  const std::string empty = dir_ + "/empty";
  const std::string not_found = "exec: \"tool\": executable file not found in $PATH";
  struct {
    std::optional<std::string> path;  // nullopt: PATH unset
    std::string want;
  } cases[] = {
      {std::nullopt, not_found},
      {"", not_found},
      {":", not_found},
      {"::", not_found},
      {".", not_found},
      {"./", not_found},
      {"rel", not_found},
      {"../work", not_found},
      {empty + ":", not_found},
      {":" + empty, not_found},
      {empty + "::" + empty, not_found},
      {dir_ + "/noexec:" + dir_ + "/dir", not_found},
      {bin, bin + "/tool"},
      {":" + bin, bin + "/tool"},
      {".:rel:" + empty + "::" + bin + ":", bin + "/tool"},
      {"/nowhere/at/all:" + dir_ + "/noexec:" + bin, bin + "/tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("(unset)"));
    if (c.path) {
      setenv("PATH", c.path->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    auto found = LookPath("tool");
    // Compares either the found path or the failure text against the same expectation.
    EXPECT_EQ(found ? *found : found.error().message(), c.want);
  }
  // A name holding "/" is taken as written, relative or not.
  unsetenv("PATH");
  // Names holding "/" come back as written, not made absolute, and need no PATH.
  EXPECT_EQ(LookPath("./tool").value_or("not found"), "./tool");
  EXPECT_EQ(LookPath("rel/tool").value_or("not found"), "rel/tool");
}

// A name holding "/" is not searched for, so its failure tells what is wrong with the file.
TEST_F(LookPathTest, PathNameSaysWhyItCannotRun) {
  // Each case names a path and the result LookPath should give: the path itself when it can run,
  // otherwise the reason.
  struct {
    std::string name;
    std::string want;
  } cases[] = {
      {dir_ + "/bin/tool", dir_ + "/bin/tool"},
      {dir_ + "/noexec/tool", "exec: \"" + dir_ + "/noexec/tool\": permission denied"},
      {dir_ + "/dir/tool", "exec: \"" + dir_ + "/dir/tool\": is a directory"},
      {dir_ + "/none/tool", "exec: \"" + dir_ + "/none/tool\": no such file or directory"},
      {dir_ + "/bin/tool/x", "exec: \"" + dir_ + "/bin/tool/x\": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = LookPath(c.name);
    EXPECT_EQ(found ? *found : found.error().message(), c.want);
  }
  // Only the missing file carries kNotExist.
  EXPECT_TRUE(LookPath(dir_ + "/none/tool").error().Is(ErrorKind::kNotExist));
  // RunCommand gives the same reason.
  auto out = RunCommand({dir_ + "/dir/tool", {}, {}}, Capture::kStdout);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "exec: \"" + dir_ + "/dir/tool\": is a directory");
}

// An inherited SIGCHLD disposition that reaps children by itself would leave nothing to wait
// for; RunCommand puts the default back, and the child does not inherit the ignored signal.
TEST(RunCommandTest, InheritedSigchldDoesNotBreakTheWait) {
  struct sigaction saved {};
  // The test's own disposition, put back at the end.
  ASSERT_EQ(sigaction(SIGCHLD, nullptr, &saved), 0);
  struct {
    const char* name;
    void (*handler)(int);
    int flags;
  } cases[] = {
      {"ignored", SIG_IGN, 0},
      {"default with SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct sigaction inherited {};
    inherited.sa_handler = c.handler;
    inherited.sa_flags = c.flags;
    sigemptyset(&inherited.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &inherited, nullptr), 0);
    // Both the unbounded and the bounded spawn paths must work under each inherited disposition.
    for (auto timeout : {std::chrono::milliseconds(0), std::chrono::milliseconds(30000)}) {
      // SigIgn is the child's mask of ignored signals in hex; SIGCHLD (17) is 0x10000.
      Command cmd{"sh",
                  {"-c",
                   "m=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status); "
                   "echo $(( 0x$m >> 16 & 1 )); exit 3"},
                  {}};
      cmd.timeout = timeout;
      auto out = RunCommand(cmd, Capture::kStdout);
      ASSERT_FALSE(out.status);
      EXPECT_EQ(out.status.error().message(), "exit status 3");
      // "0" means SIGCHLD is not among the child's ignored signals.
      EXPECT_EQ(out.output, "0\n");
    }
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
    // The parent is left at the default action without SA_NOCLDWAIT, not at the inherited
    // disposition.
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    EXPECT_EQ(now.sa_flags & SA_NOCLDWAIT, 0);
  }
  ASSERT_EQ(sigaction(SIGCHLD, &saved, nullptr), 0);
}

// Whether a process that has not ended yet belongs to the group.
bool groupAlive(pid_t pgid) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields are read after the last ')', since the command name in parentheses may itself
    // hold spaces or ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(fields >> state >> ppid >> pgrp)) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// Polls `done` every 20 ms for at most 10 s.
bool eventually(const std::function<bool()>& done) {
  // 500 tries of 20 ms make the 10 s, with one last check after the final sleep.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A forked runner starts a bounded shell whose background sleep joins the shell's group; the test
// signals the runner and expects it to die by the signal in ended_by while the whole group ends
// too. With SIGHUP ignored, RunCommand's handler leaves it alone, so the SIGTERM that follows ends
// the run.
TEST(RunCommandTest, StopSignalEndsTheChildGroupFirst) {
  struct {
    int sig;
    bool ignore_hup;  // the runner was started with SIGHUP ignored, as nohup does
    int ended_by;
  } cases[] = {
      {SIGTERM, false, SIGTERM}, {SIGINT, false, SIGINT}, {SIGHUP, false, SIGHUP},
      {SIGQUIT, false, SIGQUIT}, {SIGHUP, true, SIGTERM},  // SIGHUP stays ignored; the SIGTERM
                                                           // after it ends the run
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.sig) + std::string(c.ignore_hup ? ", SIGHUP ignored" : ""));
    platform::testing::TempDir dir("exec_test");
    std::string pid_file = dir.File("pid");
    // The runner stands for a program that runs a bounded command: the shell records its
    // pid, which is also the group's id, once its background sleep is in the group too.
    pid_t runner = fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
      if (c.ignore_hup) (void)signal(SIGHUP, SIG_IGN);
      struct rlimit no_core {};
      // SIGQUIT's default action dumps core; a zero core limit keeps that from writing a file.
      setrlimit(RLIMIT_CORE, &no_core);
      // The pid is written to a .new file and renamed into place, so the parent never reads a
      // half-written number.
      std::string script = "sleep 60 & echo $$ > '";
      script += pid_file;
      script += ".new' && mv '";
      script += pid_file;
      script += ".new' '";
      script += pid_file;
      script += "'; wait";
      Command cmd{"sh", {"-c", script}, {}};
      cmd.timeout = std::chrono::seconds(120);
      RunCommand(cmd, Capture::kCombined);
      // _exit skips the parent's exit handlers, which the forked copy still carries.
      _exit(0);
    }
    pid_t pgid = 0;
    // The shell's pid is also the group id, since a bounded child leads its own group.
    ASSERT_TRUE(eventually([&] {
      std::ifstream in(pid_file);
      return static_cast<bool>(in >> pgid);
    }));
    kill(runner, c.sig);
    if (c.ignore_hup) kill(runner, SIGTERM);
    int wstatus = 0;
    ASSERT_EQ(waitpid(runner, &wstatus, 0), runner);
    // The runner must end by the signal itself, re-raised at its default action, not by a normal
    // exit.
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "wait status " << wstatus;
    EXPECT_EQ(WTERMSIG(wstatus), c.ended_by);
    // The killed group, the background sleep included, must have no live member left.
    EXPECT_TRUE(eventually([&] { return !groupAlive(pgid); })) << "group " << pgid << " lives on";
  }
}

}  // namespace
}  // namespace platform
