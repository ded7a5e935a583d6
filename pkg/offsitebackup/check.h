// The check of one backup type, "filesystem" (filesystem/filesystem_check.h) or "mysql"
// (mysql/mysql_check.h): judge the backups, then open the state database and record the
// outcome. What the check finds goes through env.Out and env.Log; the failures that end the
// program come back as errors.
#pragma once

#include <string>

#include "platform/base/error.h"
#include "platform/env/env.h"
#include "quarl/config.h"

namespace offsitebackup {

// Runs the check of `type` ("filesystem" or "mysql"), then opens the state database of
// `config` through env and records the outcome: SaveState with 1 or 0 for
// the verdict, or, after a transient duply failure, logs "Error checking TYPE, updating
// checked_at instead." and calls TouchState. After a normal run the database is closed (a
// failed close is logged and is no error); after a failure it is left to the caller, which
// ends the process.
// Errors, each naming what failed, so that "Error " and the message is the program's fatal
// line: "getting roles: CAUSE" (type mysql, before the database is opened),
// "opening database: CAUSE", "touching state in database: CAUSE",
// "saving state to database: CAUSE".
platform::Status Check(const std::string& type, const quarl::Config& config,
                       platform::env::Env& env);

}  // namespace offsitebackup
