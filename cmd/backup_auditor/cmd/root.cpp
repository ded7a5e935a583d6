/*
 * Builds the qv-backup-auditor root command with check attached and runs it over the arguments. An
 * error from parsing or dispatch is printed as "Error: " and its message, and ends the process
 * with status 1.
 */
#include "cmd/root.h"

#include "cmd/check.h"
#include "platform/base/log.h"

namespace cmd {

std::unique_ptr<platform::cli::Command> NewRootCommand() {
  auto root = std::make_unique<platform::cli::Command>();
  root->Use = "qv-backup-auditor";
  root->Short = "Manage and monitor offsite backups";
  root->AddCommand(NewCheckCommand());
  return root;
}

void Execute(std::span<const std::string> args, const std::string& program) {
  auto root = NewRootCommand();
  if (auto s = root->Execute(args, program); !s) {
    platform::WriteStderr("Error: " + s.error().message() + "\n");
    platform::Exit(1);
  }
}

}  // namespace cmd
