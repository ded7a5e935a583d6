// Challenge deltas: every challenge identifier seen (pending from earlier passes first, then
// the events in log order) lands in exactly one place: +1 when accepted, -1 once it has been
// unaccepted for the time-to-live, otherwise the new pending set.
#include <string_view>
#include <unordered_map>

#include "snagwell/snagwell_internal.h"

namespace snagwell {
namespace {

struct challenge {
  std::string_view ip;
  platform::Time issuedAt;
  bool accepted = false;
};

}  // namespace

DeltaResult computeDelta(const PendingSet& pending, const std::vector<Event>& events,
                         const platform::Time& now, std::chrono::nanoseconds ttl) {
  // Views into the inputs, which outlive this call.
  std::unordered_map<std::string_view, challenge> table;
  table.reserve(pending.size() + events.size());
  for (const auto& [id, p] : pending) table.emplace(id, challenge{p.IP, p.IssuedAt, false});
  for (const Event& e : events) {
    if (e.Challenge.empty()) continue;
    auto [it, inserted] = table.try_emplace(e.Challenge, challenge{e.IP, e.Time, false});
    if (e.Accepted) it->second.accepted = true;
  }

  std::unordered_map<std::string_view, int64_t> sums;
  DeltaResult result;
  for (const auto& [id, c] : table) {
    const platform::Time issued = c.issuedAt.IsZero() ? now : c.issuedAt;
    if (c.accepted) {
      ++sums[c.ip];
    } else if (platform::SubNanos(now, issued) < ttl.count()) {
      result.pending.emplace(std::string(id), PendingChallenge{std::string(c.ip), issued});
    } else {
      --sums[c.ip];
    }
  }
  result.deltas.reserve(sums.size());
  for (const auto& [ip, sum] : sums) {
    if (sum != 0) result.deltas.emplace(std::string(ip), sum);
  }
  return result;
}

Deltas mergeDeltas(const Deltas& buffered, const Deltas& fresh) {
  Deltas merged;
  merged.reserve(buffered.size() + fresh.size());
  for (const auto& [ip, d] : buffered) merged[ip] += d;
  for (const auto& [ip, d] : fresh) merged[ip] += d;
  std::erase_if(merged, [](const auto& entry) { return entry.second == 0; });
  return merged;
}

}  // namespace snagwell
