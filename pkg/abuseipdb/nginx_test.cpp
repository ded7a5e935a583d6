/*
 * Tests ReloadNginx and NginxInstalled against a fake environment without starting nginx. The
 * NginxFake fixture swaps env_.run for a lambda that records each command as one space-joined line
 * and answers it with the next entry of outcomes_, so a test lists the outcomes in the order the
 * commands are expected. The Reload table resets the fixture before each case and checks both the
 * commands sent and the exact error text. Installed swaps env_.look_path and checks that nothing
 * is run.
 */
#include "abuseipdb/nginx.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "abuseipdb/abuseipdb_internal.h"
#include "platform/testing/fake_env.h"
#include "platform/testing/testdata.h"

namespace abuseipdb {
namespace {

std::string testdata(std::string_view name) {
  return platform::testing::Testdata("abuseipdb", name);
}

// A fake nginx: each command gets the next prepared outcome.
class NginxFake : public ::testing::Test {
 protected:
  struct Outcome {
    std::string output;
    platform::Status status;
  };
  void SetUp() override {
    // A command past the end of outcomes_ still advances next_ and gets a default ProcessOutput,
    // so an unexpected extra command shows up in commands_ and fails the comparison there.
    env_.run = [this](const platform::Command& cmd, platform::Capture capture) {
      std::string line = cmd.name;
      for (const auto& a : cmd.args) line += " " + a;
      commands_.push_back(line);
      // The expected error texts carry the command's output, which ReloadNginx must ask for as
      // combined capture.
      EXPECT_EQ(capture, platform::Capture::kCombined) << line;
      platform::ProcessOutput out;
      if (next_ < outcomes_.size()) {
        out.output = outcomes_[next_].output;
        out.status = outcomes_[next_].status;
      }
      ++next_;
      return out;
    };
  }

  platform::testing::FakeEnv env_;
  std::vector<Outcome> outcomes_;
  size_t next_ = 0;
  std::vector<std::string> commands_;
};

// exitStatus(1) gives a failing Status of kind kExit with the text "exit status 1", which
// ReloadNginx puts after "nginx -t: " or "nginx -s reload: ".
platform::Status exitStatus(int code) {
  return platform::Fail(
      platform::Error("exit status " + std::to_string(code), platform::ErrorKind::kExit, code));
}

TEST_F(NginxFake, Reload) {
  std::string invalid = testdata("nginx-t-invalid-network.txt");
  struct Case {
    std::string name;
    std::vector<Outcome> outcomes;
    std::vector<std::string> want_commands;
    // The killed case shows that an empty output still leaves the trailing newline after the
    // cause: "nginx -t: signal: killed\n".
    std::string want_error;  // empty: success
  } cases[] = {
      {"both succeed", {{"ok\n", {}}, {"", {}}}, {"nginx -t", "nginx -s reload"}, ""},
      {"test fails",
       {{invalid, exitStatus(1)}},
       {"nginx -t"},
       "nginx -t: exit status 1\n" + invalid},
      {"reload fails",
       {{"", {}}, {"signal process started\n", exitStatus(1)}},
       {"nginx -t", "nginx -s reload"},
       "nginx -s reload: exit status 1\nsignal process started\n"},
      {"killed",
       {{"", platform::Fail(platform::Error("signal: killed", platform::ErrorKind::kExit, -9))}},
       {"nginx -t"},
       "nginx -t: signal: killed\n"},
  };
  // The cases share the fixture's state, so each one resets the outcome cursor and the recorded
  // commands before calling.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    outcomes_ = c.outcomes;
    next_ = 0;
    commands_.clear();
    auto s = ReloadNginx(env_);
    EXPECT_EQ(commands_, c.want_commands);
    if (c.want_error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.want_error);
      // Prefixing the command name must keep the error's kind, so callers can still tell an exit
      // failure apart.
      EXPECT_TRUE(s.error().Is(platform::ErrorKind::kExit));
    }
  }
}

TEST_F(NginxFake, Installed) {
  std::vector<std::string> asked;
  env_.look_path = [&](std::string_view name) -> platform::Result<std::string> {
    asked.emplace_back(name);
    return "/usr/sbin/nginx";
  };
  EXPECT_TRUE(NginxInstalled(env_));
  env_.look_path = [&](std::string_view name) -> platform::Result<std::string> {
    asked.emplace_back(name);
    return platform::Fail("exec: \"nginx\": executable file not found in $PATH");
  };
  EXPECT_FALSE(NginxInstalled(env_));
  // One lookup of "nginx" per call, and no command run by either call.
  EXPECT_EQ(asked, (std::vector<std::string>{"nginx", "nginx"}));
  EXPECT_TRUE(commands_.empty());
}

}  // namespace
}  // namespace abuseipdb
