/*
 * Drives JudgeDuply through a FakeEnv whose run hook checks the exact duply command and returns a
 * canned ProcessOutput. Each case then checks the verdict, the error kind if any, and the printed
 * and logged text. The cases cover a successful report, the two transient failures, a generic exit
 * failure and a missing executable.
 */
#include "offsitebackup/filesystem/filesystem_check.h"

#include <gtest/gtest.h>

#include "offsitebackup/testing_internal.h"
#include "platform/testing/fake_env.h"

namespace {

using offsitebackup::Exited;
using offsitebackup::Testdata;
using offsitebackup::Utc;
using platform::ErrorKind;
using platform::ProcessOutput;

// now is fixed at 2026-12-16 12:00. The recent chain's 05:02:38 entry is about 7 hours old, so it
// passes; the one-digit-day report's 2026-12-01 23:59:59 is far outside 25 hours.
TEST(CheckFilesystemTest, DuplyOutcomes) {
  struct Case {
    const char* name;
    ProcessOutput run;
    bool verdict;
    std::optional<ErrorKind> error;
    std::string out, log;
  } cases[] = {
      {"recent chain",
       {Testdata("duply-status-one-chain-full-incr.txt"), "", {}},
       true,
       std::nullopt,
       "Most recent backup: Type=Incremental, CreatedAt=2026-12-16 05:02:38 +0000 UTC\n",
       ""},
      {"old chain",
       {Testdata("duply-status-one-digit-day.txt"), "", {}},
       false,
       std::nullopt,
       "Most recent backup: Type=Incremental, CreatedAt=2026-12-01 23:59:59 +0000 UTC\n",
       ""},
      {"no chain", {Testdata("duply-status-no-backups.txt"), "", {}}, false, std::nullopt, "", ""},
      {"throttling marker in a successful run is a report",
       {"ThrottlingException\n", "", {}},
       false,
       std::nullopt,
       "",
       ""},
      {"another instance", Exited(Testdata("duply-status-another-instance.txt"), 23), false,
       ErrorKind::kAlreadyRunning,
       "Another duply instance is already running. Skipping filesystem backup check.\n", ""},
      {"throttled",
       Exited("botocore.exceptions.ClientError: An error occurred (ThrottlingException)", 1), false,
       ErrorKind::kThrottled, "AWS API throttled. Skipping filesystem backup check.\n", ""},
      {"other failure", Exited(Testdata("duply-status-missing-profile.txt"), 1), false,
       std::nullopt, "", "Error executing duply command: exit status 1\n"},
      {"not on the search path",
       {"", "",
        platform::Fail(platform::Error("exec: \"duply\": executable file not found in $PATH"))},
       false,
       std::nullopt,
       "",
       "Error executing duply command: exec: \"duply\": executable file not found in $PATH\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::FakeEnv env;
    env.now = [] { return Utc(2026, 12, 16, 12, 0, 0); };
    // The hook asserts the command name, arguments, TZ=UTC, timeout and combined capture on every
    // call.
    env.run = [&](const platform::Command& cmd, platform::Capture capture) {
      EXPECT_EQ(cmd.name, "duply");
      EXPECT_EQ(cmd.args, (std::vector<std::string>{"quo", "status"}));
      EXPECT_EQ(cmd.env, (std::vector<std::string>{"TZ=UTC"}));
      EXPECT_EQ(cmd.timeout, offsitebackup::filesystem::kDuplyTimeout);
      EXPECT_EQ(capture, platform::Capture::kCombined);
      return c.run;
    };
    offsitebackup::filesystem::FilesystemResult r = offsitebackup::filesystem::JudgeDuply(env);
    EXPECT_EQ(r.verdict, c.verdict);
    ASSERT_EQ(r.error.has_value(), c.error.has_value());
    if (c.error) {
      EXPECT_EQ(r.error->kind(), *c.error);
    }
    EXPECT_EQ(env.out(), c.out);
    EXPECT_EQ(env.log(), c.log);
    // Every outcome, including failures, runs duply exactly once, with no retry.
    EXPECT_EQ(env.commands().size(), 1u);
  }
}

}  // namespace
