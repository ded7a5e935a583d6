// The command line of quarl_config: the root command with show and check, each taking
// --home and --config-dir to look at another user's or another node's files.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "platform/cli/commands.h"

namespace cmd {

// Exit status after an unknown command or an argument or flag error.
inline constexpr int kUsageError = 2;

// The command tree, with show and check attached.
std::unique_ptr<platform::cli::Command> NewRootCommand();

// Runs the command tree over the process's arguments. A parser error has already printed
// "Error: MESSAGE" and a hint or the usage on standard error; the process then ends with
// status 2. check ends the process with its own status.
void Execute(std::span<const std::string> args, const std::string& program);

}  // namespace cmd
