// The collector state that one pass hands to the next, kept as rows of snagwell_meta: loading
// and saving it whole, and the JSON forms of its pending challenges and buffered deltas.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/sql/sqlite.h"
#include "snagwell/event.h"

namespace snagwell::internal {

// The value of `key` in snagwell_meta; a missing row gives an empty value and no error.
platform::Result<std::string> getMeta(platform::sql::Queryer& db, std::string_view key);

// Reads the four rows in one read transaction, so that they come from one save. Fails with
// a read's error unchanged, or with "parse stored offset \"TEXT\": CAUSE", "parse stored
// pending challenges: CAUSE" or "parse stored buffered deltas: CAUSE".
platform::Result<State> loadState(platform::sql::DB& db);

// Writes the four rows in one transaction: all of them or none.
platform::Status saveState(platform::sql::DB& db, const State& state);

// The stored JSON forms: compact, members in ascending byte order of their names.
platform::Result<std::string> encodePending(const PendingSet& pending);
std::string encodeBuffer(const Deltas& buffer);

}  // namespace snagwell::internal
