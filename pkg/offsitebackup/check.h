// The check of one backup type, "filesystem" or "mysql": judge the backups, then open the
// state database and record the outcome. What the check finds goes through env.Out and
// env.Log; the failures that end the program come back as errors.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/env/env.h"
#include "quarl/config.h"

namespace offsitebackup {

// duply status lists the whole backend, which on remote storage with long chains can take many
// minutes. A run that hangs keeps duplicity's lock on the archive folder and so blocks the next
// real backup, so the run is bounded; one that overruns counts as an unknown duply failure.
inline constexpr std::chrono::hours kDuplyTimeout{1};

// Runs the check of `type` ("filesystem" or "mysql"), then opens the state database of
// `config` and records the outcome: SaveState with 1 or 0 for the verdict, or, after a
// transient duply failure, logs "Error checking TYPE, updating checked_at instead." and calls
// TouchState. After a normal run the database is closed (a failed close is logged and is no
// error); after a failure it is left to the caller, which ends the process.
// Errors, each naming what failed, so that "Error " and the message is the program's fatal
// line: "getting roles: CAUSE" (type mysql, before the database is opened),
// "opening database: CAUSE", "touching state in database: CAUSE",
// "saving state to database: CAUSE".
platform::Status Check(const std::string& type, const quarl::Config& config, platform::Env& env);

struct FilesystemResult {
  bool verdict = false;
  // Set only after a transient duply failure: kind kAlreadyRunning or kThrottled.
  std::optional<platform::Error> error;
};

// Asks duply for the status of profile "quo" and judges the newest chain; a young node passes
// without running duply. Prints its findings; any other duply failure is logged and gives
// the verdict false.
FilesystemResult CheckFilesystem(platform::Env& env);

// Judges the MySQL backups; a young node or one without the role "mysqlmaster" passes. Every
// failure of the status file or the client is logged and gives false. Errors: "getting roles:
// CAUSE" when roles.json cannot be read.
platform::Result<bool> CheckMysql(const quarl::Config& config, platform::Env& env);

}  // namespace offsitebackup
