/*
 * Runs small sh scripts through RunCommand to check both capture modes, the error texts and codes
 * for exit statuses and signals, the message for a name missing from PATH, the empty stdin with
 * environment overrides, LookPath's refusal of non-executables, and time limits. Each case checks
 * output text and status message exactly, so changes to RunCommand's formatting show up here.
 */
#include "platform/exec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace platform {
namespace {

TEST(ExecTest, CapturesStdoutAlone) {
  // With kStdout, stderr goes to errors rather than being dropped.
  auto out = RunCommand({"sh", {"-c", "echo out; echo err >&2"}, {}}, Capture::kStdout);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.output, "out\n");
  EXPECT_EQ(out.errors, "err\n");
}

TEST(ExecTest, CombinedKeepsOrder) {
  // One shared pipe keeps the interleaving of both streams.
  auto out = RunCommand({"sh", {"-c", "echo 1; echo 2 >&2; echo 3; echo 4 >&2"}, {}},
                        Capture::kCombined);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.output, "1\n2\n3\n4\n");
}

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

TEST(ExecTest, NotFoundOnPath) {
  auto out = RunCommand({"no-such-tool-here", {}, {}}, Capture::kStdout);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(),
            "exec: \"no-such-tool-here\": executable file not found in $PATH");
}

TEST(ExecTest, StdinIsNullAndEnvironmentOverrides) {
  setenv("EXEC_TEST_KEEP", "kept", 1);
  setenv("TZ", "Europe/Berlin", 1);
  // cat reads the empty /dev/null and prints nothing. TZ comes from the override, and
  // EXEC_TEST_KEEP comes from the inherited environment.
  auto out = RunCommand({"sh", {"-c", "cat; echo \"$TZ $EXEC_TEST_KEEP\""}, {"TZ=UTC"}},
                        Capture::kStdout);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.output, "UTC kept\n");
  unsetenv("TZ");
}

TEST(ExecTest, LookPathSkipsNonExecutables) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->front(), '/');
  // /etc/passwd is a regular file without execute bits, so it is refused.
  EXPECT_FALSE(LookPath("/etc/passwd"));
}

TEST(RunCommandTest, TimeLimitKillsTheWholeGroup) {
  // The shell's background child inherits the output pipe; only killing the group ends the run.
  Command cmd{"sh", {"-c", "echo started; sleep 30 & sleep 30"}, {}};
  cmd.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  ProcessOutput out = RunCommand(cmd, Capture::kCombined);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.status.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(out.status.error().message(), "timed out after 300ms");
  EXPECT_EQ(out.output, "started\n");
  // Far below the 30-second sleeps, which shows the kill ended the run.
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(RunCommandTest, BoundedRunThatEndsInTime) {
  // A bounded run that exits in time reports its exit status, not a timeout, and still applies the
  // overrides.
  Command cmd{"sh", {"-c", "echo \"$TZ\"; exit 3"}, {"TZ=UTC"}};
  cmd.timeout = std::chrono::seconds(30);
  ProcessOutput out = RunCommand(cmd, Capture::kCombined);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "exit status 3");
  EXPECT_EQ(out.output, "UTC\n");
}

}  // namespace
}  // namespace platform
