// Recording backup outcomes in offsite_backups: one row per run of equal outcomes of a backup
// type, whose last_checked_at moves with every check that confirms it.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/error.h"
#include "platform/env/env.h"
#include "repository/queries.h"

namespace offsitebackup {

// Records `status` for `type`: appends a row (created_at and last_checked_at from two readings
// of env.Now(), in whole Unix seconds) when the type has no row or its newest row holds another
// status; otherwise moves the newest row's last_checked_at to now. The read's or the write's
// error comes back unchanged; a failed read writes nothing.
platform::Status SaveState(repository::DBTX& db, int64_t status, std::string_view type,
                           platform::env::Env& env);

// Moves last_checked_at of the type's newest row to env.Now(). Never appends a row and never
// changes a status: a type without rows is left without rows, with no error.
platform::Status TouchState(repository::DBTX& db, std::string_view type, platform::env::Env& env);

}  // namespace offsitebackup
