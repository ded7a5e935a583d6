// Judging the MySQL backups: the backup status file written by the backup job, the server's
// schemas with their creation times as the MySQL client lists them, and the health rules that
// compare the two (an entry older than 36 hours is outdated, a schema older than 36 hours
// without an entry misses its backup).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/exec.h"
#include "platform/env/env.h"
#include "platform/time/time.h"

namespace offsitebackup::mysql {

struct MysqlBackupStatus {
  platform::time::Time LastBackup;  // UTC
  bool operator==(const MysqlBackupStatus&) const = default;
};

// Database name to its last backup; names compare byte for byte.
using StatusMap = std::map<std::string, MysqlBackupStatus>;

struct DatabaseInfo {
  std::string Name;
  platform::time::Time CreationTime;  // UTC: the earliest creation time of the schema's tables
  bool operator==(const DatabaseInfo&) const = default;
};

// How long a backup stays recent, and how old a schema may be without one.
inline constexpr std::chrono::hours kBackupWindow{36};

// The client's program, arguments and the bound on its run. The query reads the creation
// time of every table; on a server with very many tables that takes a while, but far less
// than the bound, which only guards against a server that accepted the connection and hangs.
inline constexpr char kMysqlClient[] = "/usr/bin/mysql";
inline constexpr std::chrono::minutes kMysqlClientTimeout{10};
platform::Command FetchDatabasesCommand();

// Decodes the status file's bytes: one object of database name to {"last_backup": TEXT}.
// One unreadable entry fails the whole file.
platform::Result<StatusMap> ParseMysqlBackupStatus(std::string_view data);

// Reads "YYYY-MM-DD" `separator` "H:MM:SS[.frac]" as UTC; `separator` is 'T', or ' ' for one
// or more blanks.
platform::Result<platform::time::Time> ParseMysqlTime(std::string_view text, char separator);

// The server's schemas: runs the client through env.RunCommand and reads its output. Errors:
// "failed to execute SHOW DATABASES: CAUSE" or those of ParseMysqlDbInfoOutput.
platform::Result<std::vector<DatabaseInfo>> FetchDatabases(platform::env::Env& env);

// Reads the client's tab-separated output: the header line skipped, information_schema and
// performance_schema left out. Errors: "unexpected output format from MySQL: LINE",
// "failed to parse creation time: CAUSE".
platform::Result<std::vector<DatabaseInfo>> ParseMysqlDbInfoOutput(std::string_view output);

// The entries whose last backup lies strictly before now - 36 hours; logs each through
// env.Log.
StatusMap FilterOutdatedBackupsAt(const StatusMap& statuses, platform::time::Time now,
                                  platform::env::Env& env);

// The number of schemas without an entry created 36 hours or more before now; logs each
// through env.Log.
int64_t GetMissedMysqlBackups(const std::vector<DatabaseInfo>& databases, const StatusMap& statuses,
                              platform::time::Time now, platform::env::Env& env);

struct Health {
  bool healthy;
  StatusMap outdated;
  int64_t missing;
};
// Outdated entries first, then missing schemas; healthy when there are neither.
Health CheckMysqlBackupHealth(const std::vector<DatabaseInfo>& databases, const StatusMap& statuses,
                              platform::time::Time now, platform::env::Env& env);

}  // namespace offsitebackup::mysql
