#include "platform/exec.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(RunCommandTest, TimeLimitKillsTheWholeGroup) {
  // The shell's background child inherits the output pipe; only killing the group ends the run.
  platform::Command cmd{"sh", {"-c", "echo started; sleep 30 & sleep 30"}, {}};
  cmd.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  platform::ProcessOutput out = platform::RunCommand(cmd, platform::Capture::kCombined);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.status.error().Is(platform::ErrorKind::kTimeout));
  EXPECT_EQ(out.status.error().message(), "timed out after 300ms");
  EXPECT_EQ(out.output, "started\n");
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(RunCommandTest, BoundedRunThatEndsInTime) {
  platform::Command cmd{"sh", {"-c", "echo \"$TZ\"; exit 3"}, {"TZ=UTC"}};
  cmd.timeout = std::chrono::seconds(30);
  platform::ProcessOutput out = platform::RunCommand(cmd, platform::Capture::kCombined);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "exit status 3");
  EXPECT_EQ(out.output, "UTC\n");
}

}  // namespace
