// The collector's steps, shared by the files of this package and its tests: the log window,
// the delta computation, the stored state and the documents it writes.
#pragma once

#include <simdjson.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/env/env.h"
#include "platform/sql/sqlite.h"
#include "platform/time/rfc3339.h"
#include "snagwell/event.h"

namespace snagwell {

// Most bytes read from the log in one pass (decimal, not MiB).
inline constexpr int64_t kWindowBytes = 5000000;

// "DEV:INODE" of an open file's status, in decimal; the device number is the whole st_dev.
std::string fileIdentity(const struct stat& st);

struct Chunk {
  EventList events;
  int64_t consumed = 0;  // bytes up to and including the last line feed; 0 without one
};

// The events of the complete lines of `window`; a last line without its line feed is left.
// Lines over the limit are logged through `env`, as ParseLog does.
Chunk processChunk(platform::Env& env, simdjson::padded_string_view window);

struct LogRead {
  EventList events;
  int64_t offset = 0;   // the position just past the last consumed line feed
  std::string file_id;  // the identity of the file read
};

// Reads at most kWindowBytes of `path` from `stored_offset`, starting at 0 instead when the
// file is not the one `stored_id` names (a non-empty identity that differs), when it is shorter
// than `stored_offset` (truncated), or when `stored_offset` is negative. A missing file fails
// with kind kNotExist. A full window without any line feed holds the start of a line longer
// than the window: the reader looks on for that line's end, logs it through `env` as too long
// and consumes it, so one such line never stalls the collector (nothing is consumed while its
// end is not yet written).
platform::Result<LogRead> readLog(platform::Env& env, const std::string& path,
                                  int64_t stored_offset, std::string_view stored_id);

// Pairs issues with acceptances: +1 per accepted challenge for the address of its first
// sighting, -1 per challenge left unaccepted for at least `ttl`, the rest pending. A zero
// issue time counts as `now`. Neither input changes; no delta is 0.
struct DeltaResult {
  Deltas deltas;
  PendingSet pending;
};
DeltaResult computeDelta(const PendingSet& pending, const std::vector<Event>& events,
                         const platform::Time& now, std::chrono::nanoseconds ttl);

// The per-IP sums of both maps, without the zero sums.
Deltas mergeDeltas(const Deltas& buffered, const Deltas& fresh);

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

// The entries of a map in ascending byte order of their keys, as the written JSON has them.
template <typename Map>
std::vector<const typename Map::value_type*> sortedEntries(const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return entries;
}

// The counters document: {"timestamp":...,"host":...,"counters":{...}}.
std::string encodeCounters(const platform::Time& now, std::string_view host,
                           const Deltas& counters);

}  // namespace snagwell
