// Shared by the files of the subcommand parser: the names of the hidden completion commands,
// and the built-in commands' access to a Command's private parts. Not for callers of the
// parser.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/cli/commands.h"

namespace platform::cli::internal {

// The hidden commands that answer completion requests, with and without descriptions.
inline constexpr const char* kCompleteCmd = "__complete";
inline constexpr const char* kCompleteNoDescCmd = "__completeNoDesc";

struct CommandsInternal {
  // Gives `c` a boolean flag "--NAME" of its own, shown in its usage with `usage`.
  static void setExtraFlag(Command& c, std::string name, std::string usage);
  // The value the last parse gave that flag.
  static bool extraValue(const Command& c) { return c.extraValue_; }

  // Attaches the "completion" command, with one subcommand per shell writing its script.
  // `program` is the name the program was invoked by. (completion_scripts.cpp)
  static void addCompletionCommand(Command& root, const std::string& program);

  // Attaches the "help [command]" command. (help.cpp)
  static void addHelpCommand(Command& root);
  // What the help command does with its arguments `topic`: writes the help of the command they
  // name from the root down to standard output. An unknown word prints "Error: unknown help
  // topic ..." and the root's usage on standard error, and comes back as the error.
  static Status showHelpTopic(Command& help, const std::vector<std::string>& topic);

  // Attaches the hidden completion command `name` (kCompleteCmd or kCompleteNoDescCmd).
  // (completion.cpp)
  static void addCompleteCommand(Command& root, const char* name);
  // Answers the completion request `args` (the words typed so far, the last being the word
  // under the cursor) on standard output.
  static void complete(Command& root, const std::vector<std::string>& args, bool descriptions);
};

}  // namespace platform::cli::internal
