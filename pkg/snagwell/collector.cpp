/*
 * Runs one collector pass: load the stored state, read the log from the stored offset and file id,
 * and compute fresh per-IP deltas with the pending challenges. The fresh deltas are merged into
 * the buffered ones and saved, then sent, and the emptied buffer is saved again. Saving before the
 * send means a failed delivery leaves the merged deltas stored for the next pass.
 */
#include "snagwell/collector.h"

#include <fmt/format.h>

#include "snagwell/delivery.h"
#include "snagwell/internal/delta.h"
#include "snagwell/internal/log_reader.h"
#include "snagwell/internal/state.h"

namespace snagwell {

Collector::Collector(platform::env::Env& env, platform::sql::DB& db,
                     const quarl::SnagwellConfig& cfg)
    : env_(env), db_(db), cfg_(cfg) {}

Collector NewCollector(platform::env::Env& env, platform::sql::DB& db,
                       const quarl::SnagwellConfig& cfg) {
  return Collector(env, db, cfg);
}

platform::Result<internal::LogRead> Collector::readNewEvents(const State& state) const {
  return internal::readLog(env_, cfg_.LogPath, state.Offset, state.FileID);
}

platform::Status Collector::Run(std::string_view host, bool dry_run) {
  auto state = internal::loadState(db_);
  if (!state) return platform::Fail(platform::Wrap("load collector state", state.error()));

  auto read = readNewEvents(*state);
  if (!read) {
    if (read.error().kind() == platform::ErrorKind::kNotExist) {
      env_.Log(fmt::format("snagwell: log {} not present, nothing to do", cfg_.LogPath));
      return {};
    }
    return platform::Fail(platform::Wrap("read snagwell log", read.error()));
  }

  internal::DeltaResult fresh =
      internal::computeDelta(state->Pending, read->events.items, env_.Now(), cfg_.ChallengeTTL);
  // Buffered deltas from earlier failed sends are merged with the new ones, so a single request
  // carries both.
  Deltas merged = internal::mergeDeltas(state->Buffer, fresh.deltas);

  if (dry_run) {
    env_.Log(fmt::format("snagwell: dry-run, would send {} counter deltas ({} buffered)",
                         merged.size(), state->Buffer.size()));
    return {};
  }

  State next;
  next.Offset = read->offset;
  next.FileID = std::move(read->file_id);
  next.Pending = std::move(fresh.pending);
  next.Buffer = std::move(merged);
  if (auto s = internal::saveState(db_, next); !s) {
    return platform::Fail(platform::Wrap("persist collector state", s.error()));
  }
  // The new offset and pending set are already saved at this point, so the log position advances
  // even when nothing is sent.
  if (next.Buffer.empty()) return {};

  // On failure the buffer stays as saved, and the error reports how many deltas wait for the next
  // pass.
  if (auto s = SendCounters(env_, cfg_.Endpoint, cfg_.ApiKey, host, next.Buffer); !s) {
    return platform::Fail(platform::Wrap(
        fmt::format("send counters ({} deltas buffered for retry)", next.Buffer.size()),
        s.error()));
  }
  // After a successful delivery the buffer is cleared and saved again. Any error from this save is
  // returned without a wrap.
  next.Buffer.clear();
  return internal::saveState(db_, next);
}

}  // namespace snagwell
