#include "platform/cli/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cli/commands_testing.h"

namespace {

using platform::cli::Command;
using platform::cli::CommandsTest;

constexpr const char* kRootHelp =
    "Do tool things\n"
    "\n"
    "Usage:\n"
    "  tool [command]\n"
    "\n"
    "Available Commands:\n"
    "  check       Check a thing\n"
    "  completion  Write a shell completion script for bash, zsh, fish or powershell\n"
    "  help        Help about any command\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for tool\n"
    "\n"
    "Use \"tool [command] --help\" for more information about a command.\n";

constexpr const char* kCheckUsage =
    "Usage:\n"
    "  tool check <type> [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for check\n";

TEST_F(CommandsTest, HelpGoesToStandardOutput) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}, {"help"}}) {
    auto r = run(args);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, kRootHelp);
    EXPECT_EQ(r.err, "");
  }
  std::string check_help = std::string("Check a thing. Valid types: alpha, beta\n\n") + kCheckUsage;
  for (const auto& args : std::vector<std::vector<std::string>>{{"check", "-h"},
                                                                {"check", "--help"},
                                                                {"help", "check"},
                                                                {"check", "x", "y", "--help"}}) {
    auto r = run(args);
    EXPECT_TRUE(r.ok) << args.size();
    EXPECT_EQ(r.out, check_help);
  }
  EXPECT_TRUE(ran_.empty());
}

TEST_F(CommandsTest, ArgumentErrorsPrintUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"check"}, "accepts 1 arg(s), received 0"},
      {{"check", "alpha", "extra"}, "accepts 1 arg(s), received 2"},
      {{"check", "Alpha"}, "invalid argument \"Alpha\" for \"tool check\""},
      {{"check", "--bogus", "alpha"}, "unknown flag: --bogus"},
      {{"check", "-x", "alpha"}, "unknown shorthand flag: 'x' in -x"},
      {{"check", "--", "-h"}, "invalid argument \"-h\" for \"tool check\""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.message + "\n" + kCheckUsage + "\n");
  }
  EXPECT_TRUE(ran_.empty());

  auto r = run({"--bogus"});
  EXPECT_EQ(r.err, std::string("Error: unknown flag: --bogus\n") +
                       std::string(kRootHelp).substr(std::string("Do tool things\n\n").size()) +
                       "\n");
}

TEST_F(CommandsTest, UnknownCommandWithSuggestions) {
  struct Case {
    std::string arg, suggestions;
  } cases[] = {
      {"alpha", ""},
      {"chek", "\n\nDid you mean this?\n\tcheck\n"},
      {"CHECK", "\n\nDid you mean this?\n\tcheck\n"},
      {"comp", "\n\nDid you mean this?\n\tcompletion\n"},
      {"__complet", ""},
  };
  for (const auto& c : cases) {
    auto r = run({c.arg});
    std::string message = "unknown command \"" + c.arg + "\" for \"tool\"" + c.suggestions;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, message);
    EXPECT_EQ(r.err, "Error: " + message + "\nRun 'tool --help' for usage.\n");
  }
}

TEST_F(CommandsTest, RunsWithValidArgument) {
  auto r = run({"check", "beta"});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(ran_, std::vector<std::string>{"beta"});
}

}  // namespace
