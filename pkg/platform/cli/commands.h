// A command-line parser for programs made of subcommands: a tree of commands, argument
// validators, generated help and usage, an "unknown command" error with suggestions of
// similar names, a help command and flag on every command, and a completion command that
// writes bash, zsh, fish and PowerShell scripts (completion_scripts.h) whose completions call
// the program back through hidden commands.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace platform::cli::internal {
struct CommandsInternal;
}  // namespace platform::cli::internal

namespace platform::cli {

class Command;

// Checks the positional arguments of a command; the error's message is shown after "Error:".
using ArgsValidator = std::function<Status(const Command&, const std::vector<std::string>&)>;
using RunFunc = std::function<void(Command&, const std::vector<std::string>&)>;

class Command {
 public:
  Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string Use;    // the use line: the command's name, then a description of its arguments
  std::string Short;  // one line for command lists
  std::string Long;   // the help text's opening; Short when empty
  std::vector<std::string> ValidArgs;  // the arguments offered by completion
  ArgsValidator Args;  // null: any arguments, except for a command with subcommands (below)
  RunFunc Run;         // null: the command only groups subcommands and shows its help
  bool Hidden = false;

  // Attaches `child`; this command owns it. Returns it for further set-up.
  Command* AddCommand(std::unique_ptr<Command> child);

  // Declares a flag of this command alone. A boolean flag reads "--NAME" (true) or
  // "--NAME=BOOL"; a text flag reads "--NAME VALUE" or "--NAME=VALUE" and is shown in the
  // usage as "--NAME VALUE_NAME". A parse sets `*target` only when the flag is given; the
  // target must outlive every Execute.
  void BoolFlag(std::string name, std::string usage, bool* target);
  void StringFlag(std::string name, std::string value_name, std::string usage,
                  std::optional<std::string>* target);

  std::string Name() const;         // the first word of Use
  std::string CommandPath() const;  // the names from the root down, joined by blanks
  // The command path followed by Use's words after the name, then " [flags]".
  std::string UseLine() const;
  // "Usage:" and the use line, the available commands, the flags and the closing hint.
  std::string UsageString() const;
  // The long (or short) description, an empty line and the usage text.
  std::string HelpString() const;

  Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Commands() const { return commands_; }

  // Runs the root command over `args` (the process's arguments after the program name).
  // `program` is the name the program was invoked by (the completion scripts register it
  // beside the root command's name). Help goes to standard output. An unknown command, a flag
  // error or an argument error prints "Error: MESSAGE" on standard error, then a hint line or
  // the usage text and an empty line, and comes back as the error.
  Status Execute(std::span<const std::string> args, const std::string& program = "");

 private:
  void addDefaultCommands(const std::string& program);
  // Walks down from this command by the leading words of `args` that name subcommands and
  // takes them out of `args`. An unknown command prints "Error: MESSAGE" and a hint line on
  // standard error and comes back as the error.
  Result<Command*> findCommand(std::vector<std::string>& args);
  // Parses this command's flags among `args`: sets `help` and extraValue_, and returns the
  // positional arguments. A faulty flag comes back from usageError.
  Result<std::vector<std::string>> parseFlags(const std::vector<std::string>& args, bool& help);
  // Prints "Error: MESSAGE", this command's usage and an empty line on standard error; returns
  // the error.
  std::unexpected<Error> usageError(const std::string& message) const;
  std::string flagUsages() const;
  Command* findChild(const std::string& name) const;
  Command* root();
  std::vector<std::string> suggestionsFor(const std::string& typed) const;
  bool isAvailable() const;

  struct flag {
    std::string name, value_name, usage;
    bool* boolean = nullptr;  // exactly one of the two targets is set
    std::optional<std::string>* text = nullptr;
  };
  const flag* findFlag(std::string_view name) const;

  std::vector<std::unique_ptr<Command>> commands_;
  std::vector<flag> flags_;  // declared by BoolFlag and StringFlag
  Command* parent_ = nullptr;
  // A bool flag of its own besides -h/--help (the completion scripts' --no-descriptions).
  std::string extraFlag_;
  std::string extraFlagUsage_;
  bool extraValue_ = false;

  friend struct internal::CommandsInternal;
};

// Validators.
ArgsValidator ExactArgs(int n);  // "accepts %d arg(s), received %d"
// Every argument is one of ValidArgs, compared byte for byte: "invalid argument %q for %q%s".
ArgsValidator OnlyValidArgs();
// Runs the validators in order and stops at the first error.
ArgsValidator MatchAll(std::vector<ArgsValidator> validators);

}  // namespace platform::cli
