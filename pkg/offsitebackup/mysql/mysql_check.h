// The check of the MySQL backups: on a node with the role "mysqlmaster", the backup status file
// judged against the schemas the server lists.
#pragma once

#include "platform/base/error.h"
#include "platform/env/env.h"
#include "quarl/config.h"

namespace offsitebackup::mysql {

// Judges the MySQL backups; a young node or one without the role "mysqlmaster" passes. The
// status file config.OffsiteBackup.MysqlStatusPath is read through env.ReadFile, the client
// run through env.RunCommand. Every failure of the status file or the client is logged and
// gives false. Errors: "getting roles: CAUSE" when roles.json cannot be read.
platform::Result<bool> CheckMysql(const quarl::Config& config, platform::env::Env& env);

// CheckMysql without the node-age test: reads roles.json first.
platform::Result<bool> JudgeMysql(const quarl::Config& config, platform::env::Env& env);

}  // namespace offsitebackup::mysql
