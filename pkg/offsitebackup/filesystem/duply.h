// Reading and judging duply's status report of the file backups: the backup chains it lists,
// the newest chain's age, and the classes of a failed duply run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/env/env.h"
#include "platform/time/time.h"

namespace offsitebackup::filesystem {

// One backup set line of the report.
struct DuplyBackupEntry {
  std::string Type;                // "Full" or "Incremental"
  platform::time::Time CreatedAt;  // UTC, whole seconds
  bool operator==(const DuplyBackupEntry&) const = default;
};

// Classifies the output of a failed run by its text alone. The error is one of three, told
// apart by kind:
//   kAlreadyRunning  "duply already running"  another duplicity holds the archive (transient)
//   kThrottled       "aws throttling error"   the storage service throttled us (transient)
//   kGeneric         "unknown duply error"    any other failure
platform::Error ParseDuplyError(std::string_view output);

// The backup set lines of a status report, in report order. Lines whose date cannot be read
// are skipped without a message.
std::vector<DuplyBackupEntry> ParseDuplyStatus(std::string_view output);

// Reads a date such as "Mon Sep  1 02:00:03 2025" as UTC. The weekday is not checked.
platform::Result<platform::time::Time> ParseDuplyTimestamp(std::string_view text);

// CheckDuplyRecentBackupAt with env.Now().
bool CheckDuplyRecentBackup(std::vector<DuplyBackupEntry>& entries, int window_hours,
                            platform::env::Env& env);

// Whether the newest entry is not older than `window_hours` before `now`. Sorts `entries`
// newest first and prints "Most recent backup: Type=..., CreatedAt=..." through env.Out; an
// empty list gives false and prints nothing.
bool CheckDuplyRecentBackupAt(std::vector<DuplyBackupEntry>& entries, int window_hours,
                              platform::time::Time now, platform::env::Env& env);

}  // namespace offsitebackup::filesystem
