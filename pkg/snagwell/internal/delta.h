// Challenge deltas: pairing the issued challenges of a pass with their acceptances, and adding
// up the per-IP deltas of several passes.
#pragma once

#include <chrono>
#include <vector>

#include "platform/time/time.h"
#include "snagwell/event.h"

namespace snagwell::internal {

// Pairs issues with acceptances: +1 per accepted challenge for the address of its first
// sighting, -1 per challenge left unaccepted for at least `ttl`, the rest pending. A zero
// issue time counts as `now`. Neither input changes; no delta is 0.
struct DeltaResult {
  Deltas deltas;
  PendingSet pending;
};
DeltaResult computeDelta(const PendingSet& pending, const std::vector<Event>& events,
                         const platform::time::Time& now, std::chrono::nanoseconds ttl);

// The per-IP sums of both maps, without the zero sums.
Deltas mergeDeltas(const Deltas& buffered, const Deltas& fresh);

}  // namespace snagwell::internal
