/*
 * Judges MySQL backups on a node through a fixed sequence: the mysqlmaster role check, then the
 * status file read and parse, then the server's database list, then the health verdict. A
 * non-master node returns true before touching the file or the client. Only a role-lookup failure
 * becomes an error result. Status file and client failures are logged and give false. The printed
 * count lines come only from the health result.
 */
#include "offsitebackup/mysql/mysql_check.h"

#include <fmt/format.h>

#include "offsitebackup/mysql/mysql_status.h"
#include "offsitebackup/recency.h"
#include "quarl/node_environment.h"

namespace offsitebackup::mysql {
namespace {

// Logs both lines of a status file that cannot be used: what failed, then that the check did.
bool statusFileFailed(platform::env::Env& env, const char* step, const platform::Error& error) {
  env.Log(fmt::format("Error {} MySQL backup status file: {}", step, error.message()));
  env.Log("Error checking MySQL backup status: " + error.message());
  return false;
}

}  // namespace

platform::Result<bool> JudgeMysql(const quarl::Config& config, platform::env::Env& env) {
  quarl::NodeEnvironment node{config.ConfigBaseDir};
  auto master = node.HasRole("mysqlmaster");
  if (!master) return platform::Fail(platform::Wrap("getting roles", master.error()));
  // A non-master passes without reading the status file or running the client.
  if (!*master) return true;
  auto data = env.ReadFile(config.OffsiteBackup.MysqlStatusPath);
  if (!data) return statusFileFailed(env, "reading", data.error());
  auto statuses = ParseMysqlBackupStatus(*data);
  // The status file is read and parsed before FetchDatabases runs, so a bad file means no client
  // call is made.
  if (!statuses) return statusFileFailed(env, "parsing", statuses.error());
  auto databases = FetchDatabases(env);
  if (!databases) {
    env.Log("Error fetching MySQL databases: " + databases.error().message());
    return false;
  }
  // The verdict is taken from health.healthy. The count lines print only when nonzero, so a
  // failing result can print nothing.
  Health health = CheckMysqlBackupHealth(*databases, *statuses, env.Now(), env);
  if (health.missing > 0) {
    env.Out(fmt::format("Number of MySQL databases missing backups: {}\n", health.missing));
  }
  if (!health.outdated.empty()) {
    env.Out(fmt::format("Number of MySQL databases with outdated backups: {}\n",
                        health.outdated.size()));
  }
  if (health.healthy) env.Out("All MySQL databases have recent backups.\n");
  return health.healthy;
}

// The node-age test comes before JudgeMysql, so a young node skips even the role lookup.
platform::Result<bool> CheckMysql(const quarl::Config& config, platform::env::Env& env) {
  if (IsNodeTooYoung(env)) {
    env.Out(kNodeTooYoungMessage);
    return true;
  }
  return JudgeMysql(config, env);
}

}  // namespace offsitebackup::mysql
