// The command line of backup_auditor: the root command "qv-backup-auditor" with its one
// working subcommand, check.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "platform/cli/commands.h"

namespace cmd {

// The command tree, with check attached.
std::unique_ptr<platform::cli::Command> NewRootCommand();

// Runs the command tree over the process's arguments; on a parser error prints
// "Error: MESSAGE" on standard error and ends the process with status 1.
void Execute(std::span<const std::string> args, const std::string& program);

}  // namespace cmd
