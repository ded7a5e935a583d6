// The check subcommand: one argument, the backup type, handed to offsitebackup::Check.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/cli/commands.h"

namespace cmd {

std::unique_ptr<platform::cli::Command> NewCheckCommand();

// The run function of check: one argument, "filesystem" or "mysql". Returns after recording
// the outcome, whatever the verdict; on an error of the check logs "Error " and its message
// and ends the process with status 1.
void RunCheck(platform::cli::Command& command, const std::vector<std::string>& args);

}  // namespace cmd
