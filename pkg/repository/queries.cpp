/*
 * Runs each named statement from queries.h through the DBTX handle, binding arguments in the order
 * of the statement's placeholders and passing engine failures on as platform errors.
 * GetLatestState wraps the latest-backup lookup so that a type with no rows reads as the zero
 * record rather than as an error.
 */
#include "repository/queries.h"

namespace repository {

using platform::Fail;
using platform::sql::Value;

platform::Result<OffsiteBackup> Queries::FindLatestOffsiteBackup(std::string_view type) {
  const Value args[] = {std::string(type)};
  OffsiteBackup row;
  // Scan fills the fields in the order of the SELECT columns (id, type, status, created_at,
  // last_checked_at), so changing the order in one place breaks the mapping.
  platform::Status s = db_.QueryRowContext(kFindLatestOffsiteBackup, args)
                           .Scan(row.ID, row.Type, row.Status, row.CreatedAt, row.LastCheckedAt);
  if (!s) return Fail(s.error());
  return row;
}

platform::Status Queries::InsertOffsiteBackup(std::string_view type, int64_t status,
                                              int64_t created_at, int64_t last_checked_at) {
  const Value args[] = {std::string(type), status, created_at, last_checked_at};
  if (auto r = db_.ExecContext(kInsertOffsiteBackup, args); !r) return Fail(r.error());
  return {};
}

platform::Status Queries::UpdateOffsiteBackupCheckedAt(int64_t last_checked_at, int64_t id) {
  // The order follows the statement: the new last_checked_at for SET first, then the id for the
  // WHERE clause.
  const Value args[] = {last_checked_at, id};
  if (auto r = db_.ExecContext(kUpdateOffsiteBackupCheckedAt, args); !r) return Fail(r.error());
  return {};
}

platform::Result<std::string> Queries::GetSnagwellMeta(std::string_view key) {
  const Value args[] = {std::string(key)};
  std::string value;
  if (auto s = db_.QueryRowContext(kGetSnagwellMeta, args).Scan(value); !s) return Fail(s.error());
  return value;
}

platform::Status Queries::UpsertSnagwellMeta(std::string_view key, std::string_view value) {
  const Value args[] = {std::string(key), std::string(value)};
  if (auto r = db_.ExecContext(kUpsertSnagwellMeta, args); !r) return Fail(r.error());
  return {};
}

platform::Result<OffsiteBackup> GetLatestState(DBTX& db, std::string_view type) {
  auto row = New(db).FindLatestOffsiteBackup(type);
  if (!row) {
    // Only the no-rows kind becomes success with a default record; every other error passes
    // through unchanged.
    if (row.error().Is(platform::ErrorKind::kNoRows)) return OffsiteBackup{};
    return Fail(row.error());
  }
  return row;
}

}  // namespace repository
