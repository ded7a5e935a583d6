#include "offsitebackup/state.h"

namespace offsitebackup {
namespace {

// The clock in whole seconds since the Unix epoch, as the table stores it.
int64_t unixNow(platform::env::Env& env) { return env.Now().seconds; }

// The type's newest row, or the zero record when it has none.
platform::Result<repository::OffsiteBackup> newestRow(repository::Queries& q,
                                                      std::string_view type) {
  auto row = q.FindLatestOffsiteBackup(type);
  if (!row) {
    if (row.error().Is(platform::ErrorKind::kNoRows)) return repository::OffsiteBackup{};
    return platform::Fail(row.error());
  }
  return row;
}

}  // namespace

platform::Status SaveState(repository::DBTX& db, int64_t status, std::string_view type,
                           platform::env::Env& env) {
  repository::Queries q = repository::New(db);
  auto latest = newestRow(q, type);
  if (!latest) return platform::Fail(latest.error());
  if (latest->ID != 0 && latest->Status == status) {
    return q.UpdateOffsiteBackupCheckedAt(unixNow(env), latest->ID);
  }
  int64_t created_at = unixNow(env);
  int64_t last_checked_at = unixNow(env);
  return q.InsertOffsiteBackup(type, status, created_at, last_checked_at);
}

platform::Status TouchState(repository::DBTX& db, std::string_view type, platform::env::Env& env) {
  repository::Queries q = repository::New(db);
  auto latest = newestRow(q, type);
  if (!latest) return platform::Fail(latest.error());
  if (latest->ID == 0) return {};
  return q.UpdateOffsiteBackupCheckedAt(unixNow(env), latest->ID);
}

}  // namespace offsitebackup
