// The check subcommand: runs the filesystem or MySQL backup check, then opens the state
// database and records the outcome.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/cli/commands.h"
#include "platform/base/error.h"
#include "platform/base/exec.h"
#include "quarl/config.h"

namespace cmd {

std::unique_ptr<platform::cli::Command> NewCheckCommand();

// The run function of check: one argument, "filesystem" or "mysql". Ends the process itself
// on a fatal error; returns after recording the outcome, whatever the verdict.
void check(platform::cli::Command& command, const std::vector<std::string>& args);

// Runs child processes; replaceable by tests.
extern platform::CommandRunner execCommand;

// duply status lists the whole backend, which on remote storage with long chains can take many
// minutes. A run that hangs keeps duplicity's lock on the archive folder and so blocks the next
// real backup, so the run is bounded; one that overruns counts as an unknown duply failure.
inline constexpr std::chrono::hours kDuplyTimeout{1};

struct FilesystemResult {
  bool verdict = false;
  // ErrDuplyAlreadyRunning or ErrAwsThrottling after a transient failure; null otherwise.
  const platform::Error* error = nullptr;
};

// Asks duply for the status of profile "quo" and judges the newest chain.
FilesystemResult checkFilesystem();

// Judges the MySQL backups; every failure is logged and gives false.
bool checkMysql(const quarl::Config& config);

}  // namespace cmd
