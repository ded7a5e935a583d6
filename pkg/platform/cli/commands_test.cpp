#include "platform/cli/commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace {

using platform::cli::Command;

// Runs `fn` with standard output and error sent to temporary files; returns both texts.
struct Captured {
  std::string out, err;
};

std::string slurp(FILE* f) {
  std::string text;
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

Captured capture(const std::function<void()>& fn) {
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  int saved_out = ::dup(1), saved_err = ::dup(2);
  ::dup2(fileno(out), 1);
  ::dup2(fileno(err), 2);
  fn();
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  Captured c{slurp(out), slurp(err)};
  (void)std::fclose(out);
  (void)std::fclose(err);
  return c;
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Use = "tool";
    root_.Short = "Do tool things";
    auto check = std::make_unique<Command>();
    check->Use = "check <type>";
    check->Short = "Check a thing";
    check->Long = "Check a thing. Valid types: alpha, beta";
    check->ValidArgs = {"alpha", "beta"};
    check->Args =
        platform::cli::MatchAll({platform::cli::ExactArgs(1), platform::cli::OnlyValidArgs()});
    check->Run = [this](Command&, const std::vector<std::string>& args) { ran_ = args; };
    root_.AddCommand(std::move(check));
  }

  struct Outcome {
    bool ok;
    std::string message, out, err;
  };
  Outcome run(const std::vector<std::string>& args) {
    platform::Status s;
    Captured c = capture([&] { s = root_.Execute(args, "/usr/bin/tool"); });
    return {bool(s), s ? "" : s.error().message(), c.out, c.err};
  }

  Command root_;
  std::vector<std::string> ran_;
};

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

TEST_F(CommandsTest, CompletionScriptsNameTheProgram) {
  for (std::string shell : {"bash", "zsh", "fish", "powershell"}) {
    auto r = run({"completion", shell});
    EXPECT_TRUE(r.ok);
    EXPECT_NE(r.out.find("tool"), std::string::npos) << shell;
    EXPECT_NE(r.out.find("__complete"), std::string::npos) << shell;
  }
  auto bash = run({"completion", "bash"});
  EXPECT_NE(bash.out.find("complete -F _tool_complete 'tool'\n"), std::string::npos);
  auto r = run({"completion", "nushell"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "unknown command \"nushell\" for \"tool completion\"");
}

}  // namespace
