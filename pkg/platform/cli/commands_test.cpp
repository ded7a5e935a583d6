/*
 * Tests the subcommand parser through the CommandsTest fixture's "tool" program. It covers help
 * output, argument and flag errors, unknown-command suggestions, running a command, and a command
 * added here with its own flags and their completion. Each case calls run, which executes the root
 * with standard output and error captured, then compares the status message and both texts. Help
 * requests go to standard output, while errors go to standard error as "Error: " plus the message,
 * the usage and a blank line. ran_ stays empty unless check's Run was reached.
 */
#include "platform/cli/commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/cli/commands_testing.h"

namespace {

using platform::cli::Command;
using platform::cli::CommandsTest;
using platform::cli::ExactArgs;

// The root's full help: its Short text, then usage, then the visible commands with names padded to
// one column. The hidden completion commands do not appear.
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

// The usage block that both check's help (after its Long text) and check's error output end with.
constexpr const char* kCheckUsage =
    "Usage:\n"
    "  tool check <type> [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for check\n";

TEST_F(CommandsTest, HelpGoesToStandardOutput) {
  // No arguments, both help flags and the "help" command all give the same root help with an ok
  // status.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}, {"help"}}) {
    auto r = run(args);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, kRootHelp);
    EXPECT_EQ(r.err, "");
  }
  // A command's help is its Long text, a blank line, then its usage.
  std::string check_help = std::string("Check a thing. Valid types: alpha, beta\n\n") + kCheckUsage;
  // The last case shows that --help wins over positional arguments that would otherwise fail
  // ExactArgs(1) and the valid-argument check.
  for (const auto& args : std::vector<std::vector<std::string>>{{"check", "-h"},
                                                                {"check", "--help"},
                                                                {"help", "check"},
                                                                {"check", "x", "y", "--help"}}) {
    auto r = run(args);
    EXPECT_TRUE(r.ok) << args.size();
    EXPECT_EQ(r.out, check_help);
  }
  // No help request reaches check's Run.
  EXPECT_TRUE(ran_.empty());
}

// The "--" case shows that after "--" the word "-h" is a plain positional argument, checked
// against ValidArgs rather than read as a help request.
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
    // Argument and flag errors repeat the failing command's usage, followed by one extra blank
    // line.
    EXPECT_EQ(r.err, "Error: " + c.message + "\n" + kCheckUsage + "\n");
  }
  EXPECT_TRUE(ran_.empty());

  // At the root the error is followed by the root help minus its Short line. The substr drops the
  // 16 characters of "Do tool things\n\n".
  auto r = run({"--bogus"});
  EXPECT_EQ(r.err, std::string("Error: unknown flag: --bogus\n") +
                       std::string(kRootHelp).substr(std::string("Do tool things\n\n").size()) +
                       "\n");
}

// Suggestions cover a near misspelling ("chek"), a case-only difference ("CHECK") and a prefix
// ("comp" of completion). "alpha" gets none, and the hidden "__complet" is not suggested.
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
    // Unknown commands are followed by a hint to run --help, not by the usage.
    EXPECT_EQ(r.err, "Error: " + message + "\nRun 'tool --help' for usage.\n");
  }
}

TEST_F(CommandsTest, RunsWithValidArgument) {
  auto r = run({"check", "beta"});
  EXPECT_TRUE(r.ok);
  // ran_ holds exactly the positional arguments check's Run received.
  EXPECT_EQ(ran_, std::vector<std::string>{"beta"});
}

// A command's own flags: a text flag takes the next word or the text after "=", a boolean one
// reads as the built-in flags do; the usage lists all of them by name.
TEST_F(CommandsTest, OwnFlags) {
  // An optional, so that "--home=" (an empty value) is told apart from no --home at all.
  std::optional<std::string> home;
  bool strict = false;
  std::vector<std::string> got;
  auto show = std::make_unique<Command>();
  show->Use = "show <name>";
  show->Args = ExactArgs(1);
  show->StringFlag("home", "DIR", "read under DIR", &home);
  show->BoolFlag("strict", "be strict", &strict);
  show->Run = [&got](Command&, const std::vector<std::string>& args) { got = args; };
  root_.AddCommand(std::move(show));

  // "--home=/h=2" splits at the first "=", so the value is "/h=2". In "--home --strict" the text
  // flag takes "--strict" as its value, so strict stays false.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> home;
    bool strict;
    std::vector<std::string> positional;
  } cases[] = {
      {{"show", "--home", "/h", "x"}, "/h", false, {"x"}},
      {{"show", "x", "--home=/h=2", "--strict"}, "/h=2", true, {"x"}},
      {{"show", "--home=", "--strict=false", "x"}, "", false, {"x"}},
      {{"show", "--home", "--strict", "x"}, "--strict", false, {"x"}},
      {{"show", "x"}, std::nullopt, false, {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    // The flags write through pointers that live across cases, so they are reset before each run.
    home.reset();
    strict = false;
    auto r = run(c.args);
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(home, c.home);
    EXPECT_EQ(strict, c.strict);
    EXPECT_EQ(got, c.positional);
  }

  // Flag names, and DIR after a text flag, are padded so every usage text starts in the same
  // column.
  const std::string usage =
      "Usage:\n"
      "  tool show <name> [flags]\n"
      "\n"
      "Flags:\n"
      "  -h, --help       help for show\n"
      "      --home DIR   read under DIR\n"
      "      --strict     be strict\n";
  EXPECT_EQ(run({"show", "--help"}).out, usage);
  // A text flag at the end has no value, and a boolean after "=" must be a recognised word; both
  // errors end in show's usage.
  struct Bad {
    std::vector<std::string> args;
    std::string message;
  } bad[] = {
      {{"show", "x", "--home"}, "flag needs an argument: --home"},
      {{"show", "x", "--strict=maybe"},
       "invalid argument \"maybe\" for \"--strict\" flag: not a boolean"},
  };
  for (const auto& b : bad) {
    auto r = run(b.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "Error: " + b.message + "\n" + usage + "\n");
  }

  // Completion offers the flags, leaves a flag's value to the shell's file names, and does not
  // count that value as an argument.
  struct Completion {
    // After "--home" the cursor word is its value, so the answer is ":0" (file names). After
    // "--home /h" the value is skipped and no positional is counted: show still accepts one
    // argument, so the answer is ":0". After "x" ExactArgs(1) rejects a second argument, giving
    // ":4".
    std::vector<std::string> args;
    std::string want;
  } completions[] = {
      {{"__complete", "show", "--"},
       "--help\thelp for show\n--home\tread under DIR\n--strict\tbe strict\n:4\n"},
      {{"__completeNoDesc", "show", "--home", ""}, ":0\n"},
      {{"__completeNoDesc", "show", "--home", "/h", ""}, ":0\n"},
      {{"__completeNoDesc", "show", "--home", "/h", "x", ""}, ":4\n"},
  };
  for (const auto& c : completions) {
    EXPECT_EQ(run(c.args).out, c.want) << c.args.size();
  }
}

}  // namespace
