/*
 * Tests the completion protocol and the completion command against the CommandsTest "tool"
 * program. Each request's last word is the one under the cursor. The answer is one candidate per
 * line, then the directive line, ":4" in every case here. The scripts test only checks that each
 * shell's script names the program and calls it back through a hidden completion command.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cli/commands_testing.h"

namespace {

using platform::cli::CommandsTest;

// After "check alpha" ExactArgs(1) accepts no more, so no value is offered. "help ch" completes
// command names, not check's values.
TEST_F(CommandsTest, CompletionRequests) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"__completeNoDesc", "check", ""}, "alpha\nbeta\n:4\n"},
      {{"__completeNoDesc", "check", "b"}, "beta\n:4\n"},
      {{"__completeNoDesc", "check", "alpha", ""}, ":4\n"},
      {{"__completeNoDesc", ""}, "check\ncompletion\nhelp\n:4\n"},
      {{"__complete", "c"},
       "check\tCheck a thing\ncompletion\tWrite a shell completion script for bash, zsh, fish or "
       "powershell\n:4\n"},
      {{"__completeNoDesc", "completion", ""}, "bash\nfish\npowershell\nzsh\n:4\n"},
      {{"__completeNoDesc", "check", "--h"}, "--help\n:4\n"},
      {{"__completeNoDesc", "help", "ch"}, "check\n:4\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_TRUE(r.ok);
    // The shells' order is the order the scripts were added in.
    std::string want = c.want;
    if (c.args[1] == "completion") want = "bash\nzsh\nfish\npowershell\n:4\n";
    EXPECT_EQ(r.out, want) << c.args[1];
  }
}

// The bash check also shows the quoted registration under the function name that identifier
// builds.
TEST_F(CommandsTest, CompletionScriptsNameTheProgram) {
  for (std::string shell : {"bash", "zsh", "fish", "powershell"}) {
    auto r = run({"completion", shell});
    EXPECT_TRUE(r.ok);
    EXPECT_NE(r.out.find("tool"), std::string::npos) << shell;
    EXPECT_NE(r.out.find("__complete"), std::string::npos) << shell;
  }
  auto bash = run({"completion", "bash"});
  EXPECT_NE(bash.out.find("complete -F _tool_complete 'tool'\n"), std::string::npos);
  // Shell names are ordinary subcommands, so an unknown shell fails as an unknown command of "tool
  // completion".
  auto r = run({"completion", "nushell"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "unknown command \"nushell\" for \"tool completion\"");
}

}  // namespace
