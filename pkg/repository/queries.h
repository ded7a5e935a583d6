// The suite's SQL statements against the state database, one operation per named statement.
// Each statement text opens with its "-- name: NAME :KIND" header, which is sent to the
// engine as part of the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/sql/sqlite.h"

namespace repository {

// The interface statements run through; the state handle and its transactions implement it.
using DBTX = platform::sql::Queryer;

// One row of offsite_backups.
struct OffsiteBackup {
  int64_t ID = 0;
  std::string Type;
  int64_t Status = 0;  // 1 success, 0 not successful
  int64_t CreatedAt = 0;
  int64_t LastCheckedAt = 0;
  bool operator==(const OffsiteBackup&) const = default;
};

inline constexpr std::string_view kFindLatestOffsiteBackup =
    "-- name: FindLatestOffsiteBackup :one\n"
    "SELECT id, type, status, created_at, last_checked_at\n"
    "FROM offsite_backups\n"
    "WHERE type = ?\n"
    "ORDER BY created_at DESC, id DESC\n"
    "LIMIT 1\n";

inline constexpr std::string_view kInsertOffsiteBackup =
    "-- name: InsertOffsiteBackup :exec\n"
    "INSERT INTO offsite_backups (type, status, created_at, last_checked_at)\n"
    "VALUES (?, ?, ?, ?)\n";

inline constexpr std::string_view kUpdateOffsiteBackupCheckedAt =
    "-- name: UpdateOffsiteBackupCheckedAt :exec\n"
    "UPDATE offsite_backups\n"
    "SET last_checked_at = ?\n"
    "WHERE id = ?\n";

inline constexpr std::string_view kGetSnagwellMeta =
    "-- name: GetSnagwellMeta :one\n"
    "SELECT value\n"
    "FROM snagwell_meta\n"
    "WHERE key = ?\n";

inline constexpr std::string_view kUpsertSnagwellMeta =
    "-- name: UpsertSnagwellMeta :exec\n"
    "INSERT INTO snagwell_meta (key, value)\n"
    "VALUES (?, ?)\n"
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value\n";

// The named statements over a DBTX, which it neither owns nor closes.
class Queries {
 public:
  explicit Queries(DBTX& db) : db_(db) {}

  // The type's row with the greatest created_at; of rows sharing it (outcomes recorded within
  // one second), the one inserted last, so the newest outcome always wins. Without a row: the zero
  // record and the no-rows error (kind kNoRows); on a failing statement the zero record and its
  // error.
  platform::Result<OffsiteBackup> FindLatestOffsiteBackup(std::string_view type);

  platform::Status InsertOffsiteBackup(std::string_view type, int64_t status, int64_t created_at,
                                       int64_t last_checked_at);

  // An id that no longer exists changes nothing and is no error.
  platform::Status UpdateOffsiteBackupCheckedAt(int64_t last_checked_at, int64_t id);

  // The value of `key`; the no-rows error when the key has no row.
  platform::Result<std::string> GetSnagwellMeta(std::string_view key);

  // Inserts the row or replaces the value of an existing key.
  platform::Status UpsertSnagwellMeta(std::string_view key, std::string_view value);

 private:
  DBTX& db_;
};

inline Queries New(DBTX& db) { return Queries(db); }

// The newest row of the backup type, read through `db`. A type never recorded gives the zero
// record and no error; any other failure gives the zero record and the error. Thread-safe.
platform::Result<OffsiteBackup> GetLatestState(DBTX& db, std::string_view type);

}  // namespace repository
