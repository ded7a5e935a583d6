#include "offsitebackup/check.h"

#include <fmt/format.h>

#include "offsitebackup/check_internal.h"
#include "offsitebackup/filesystem/duply.h"
#include "offsitebackup/mysql/mysql_status.h"
#include "offsitebackup/recency.h"
#include "offsitebackup/state.h"
#include "platform/base/file.h"
#include "quarl/database.h"
#include "quarl/node_environment.h"

namespace offsitebackup {

namespace {

// Logs both lines of a status file that cannot be used: what failed, then that the check did.
bool statusFileFailed(platform::Env& env, const char* step, const platform::Error& error) {
  env.Log(fmt::format("Error {} MySQL backup status file: {}", step, error.message()));
  env.Log("Error checking MySQL backup status: " + error.message());
  return false;
}

}  // namespace

namespace internal {

FilesystemResult JudgeDuply(platform::Env& env) {
  // duplicity prints the chain dates in the local time of its process, and the report is read
  // as UTC: TZ=UTC makes the two agree on a node whose zone is not UTC.
  platform::Command duply{"duply", {"quo", "status"}, {"TZ=UTC"}};
  duply.timeout = kDuplyTimeout;
  platform::ProcessOutput out = env.RunCommand(duply, platform::Capture::kCombined);
  if (out.status) {
    auto entries = filesystem::ParseDuplyStatus(out.output);
    return {filesystem::CheckDuplyRecentBackup(entries, 25, env), std::nullopt};
  }
  platform::Error kind = filesystem::ParseDuplyError(out.output);
  if (kind.Is(platform::ErrorKind::kAlreadyRunning)) {
    env.Out("Another duply instance is already running. Skipping filesystem backup check.\n");
    return {false, kind};
  }
  if (kind.Is(platform::ErrorKind::kThrottled)) {
    env.Out("AWS API throttled. Skipping filesystem backup check.\n");
    return {false, kind};
  }
  env.Log("Error executing duply command: " + out.status.error().message());
  return {false, std::nullopt};
}

platform::Result<bool> JudgeMysql(const quarl::Config& config, platform::Env& env) {
  quarl::NodeEnvironment node{config.ConfigBaseDir};
  auto master = node.HasRole("mysqlmaster");
  if (!master) return platform::Fail(platform::Wrap("getting roles", master.error()));
  if (!*master) return true;

  auto data = platform::ReadFile(config.OffsiteBackup.MysqlStatusPath);
  if (!data) return statusFileFailed(env, "reading", data.error());
  auto statuses = mysql::parseMysqlBackupStatus(*data);
  if (!statuses) return statusFileFailed(env, "parsing", statuses.error());

  auto databases = mysql::FetchDatabases(env);
  if (!databases) {
    env.Log("Error fetching MySQL databases: " + databases.error().message());
    return false;
  }
  mysql::Health health = mysql::CheckMysqlBackupHealth(*databases, *statuses, env.Now(), env);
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

}  // namespace internal

FilesystemResult CheckFilesystem(platform::Env& env) {
  if (IsNodeTooYoung(env)) {
    env.Out(kNodeTooYoungMessage);
    return {true, std::nullopt};
  }
  return internal::JudgeDuply(env);
}

platform::Result<bool> CheckMysql(const quarl::Config& config, platform::Env& env) {
  if (IsNodeTooYoung(env)) {
    env.Out(kNodeTooYoungMessage);
    return true;
  }
  return internal::JudgeMysql(config, env);
}

platform::Status Check(const std::string& type, const quarl::Config& config, platform::Env& env) {
  bool verdict = false;
  bool transient = false;
  if (type == "mysql") {
    auto r = CheckMysql(config, env);
    if (!r) return platform::Fail(r.error());
    verdict = *r;
  } else {
    FilesystemResult r = CheckFilesystem(env);
    verdict = r.verdict;
    transient = r.error.has_value();
  }

  // Opened only now, so that a slow or failing check never holds the database open.
  auto db = quarl::GetStateConnection(config, env);
  if (!db) return platform::Fail(platform::Wrap("opening database", db.error()));
  // Closed on the normal paths only: after a failure the caller ends the process at once,
  // and a fatal exit runs no clean-up.
  auto close = [&] {
    if (auto s = (*db)->Close(); !s) {
      env.Log("Error closing database connection: " + s.error().message());
    }
  };

  if (transient) {
    env.Log("Error checking " + type + ", updating checked_at instead.");
    if (auto s = TouchState(**db, type, env); !s) {
      return platform::Fail(platform::Wrap("touching state in database", s.error()));
    }
    close();
    return {};
  }
  if (auto s = SaveState(**db, verdict ? 1 : 0, type, env); !s) {
    return platform::Fail(platform::Wrap("saving state to database", s.error()));
  }
  close();
  return {};
}

}  // namespace offsitebackup
