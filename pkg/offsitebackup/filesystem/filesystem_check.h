// The check of the file backups: duply's status report of profile "quo", judged by the age of
// its newest chain, with the two transient failures of a duply run told apart.
#pragma once

#include <chrono>
#include <optional>

#include "platform/base/error.h"
#include "platform/env/env.h"

namespace offsitebackup::filesystem {

// duply status lists the whole backend, which on remote storage with long chains can take many
// minutes. A run that hangs keeps duplicity's lock on the archive folder and so blocks the next
// real backup, so the run is bounded; one that overruns counts as an unknown duply failure.
inline constexpr std::chrono::hours kDuplyTimeout{1};

struct FilesystemResult {
  bool verdict = false;
  // Set only after a transient duply failure: kind kAlreadyRunning or kThrottled.
  std::optional<platform::Error> error;
};

// Asks duply for the status of profile "quo" and judges the newest chain; a young node passes
// without running duply. Prints its findings; any other duply failure is logged and gives
// the verdict false.
FilesystemResult CheckFilesystem(platform::env::Env& env);

// CheckFilesystem without the node-age test: always runs duply.
FilesystemResult JudgeDuply(platform::env::Env& env);

}  // namespace offsitebackup::filesystem
