// Challenge deltas: every challenge identifier seen (pending from earlier passes first, then
// the events in log order) lands in exactly one place: +1 when accepted, -1 once it has been
// unaccepted for the time-to-live, otherwise the new pending set.
#include "snagwell/internal/delta.h"

#include <bit>
#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace snagwell::internal {
namespace {

struct challenge {
  std::string_view id;
  std::string_view ip;
  platform::time::Time issuedAt;
  bool accepted = false;
};

// The working table: records in first-sighting order, found through an open-addressing index
// (one allocation for each, none per challenge; a run sees tens of thousands of them).
class ChallengeTable {
 public:
  explicit ChallengeTable(size_t expected) {
    records_.reserve(expected);
    index_.assign(std::bit_ceil(expected + expected / 2 + 16), 0);
    mask_ = index_.size() - 1;
  }

  // The record of `id`, made from `ip` and `issued` when the identifier is new.
  challenge& Find(std::string_view id, std::string_view ip, const platform::time::Time& issued) {
    const uint64_t h = std::hash<std::string_view>{}(id);
    const uint64_t tag = h & kTagMask;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const uint64_t slot = index_[i];
      if (slot == 0) {
        records_.push_back(challenge{id, ip, issued, false});
        index_[i] = tag | records_.size();  // record number + 1, so 0 stays "empty"
        return records_.back();
      }
      if ((slot & kTagMask) == tag) {
        challenge& c = records_[(slot & ~kTagMask) - 1];
        if (c.id == id) return c;
      }
    }
  }

  const std::vector<challenge>& Records() const { return records_; }

 private:
  static constexpr uint64_t kTagMask = 0xffffffff00000000;
  std::vector<challenge> records_;
  std::vector<uint64_t> index_;  // high half: hash bits; low half: record number + 1
  size_t mask_ = 0;
};

}  // namespace

DeltaResult computeDelta(const PendingSet& pending, const std::vector<Event>& events,
                         const platform::time::Time& now, std::chrono::nanoseconds ttl) {
  // Views into the inputs, which outlive this call.
  ChallengeTable table(pending.size() + events.size());
  for (const auto& [id, p] : pending) table.Find(id, p.IP, p.IssuedAt);
  for (const Event& e : events) {
    if (e.Challenge.empty()) continue;
    challenge& c = table.Find(e.Challenge, e.IP, e.Time);
    if (e.Accepted) c.accepted = true;
  }

  std::unordered_map<std::string_view, int64_t> sums;
  sums.reserve(table.Records().size() / 4 + 16);  // many challenges per address
  DeltaResult result;
  for (const challenge& c : table.Records()) {
    const platform::time::Time issued = c.issuedAt.IsZero() ? now : c.issuedAt;
    if (c.accepted) {
      ++sums[c.ip];
    } else if (platform::time::Sub(now, issued) < ttl) {
      result.pending.emplace(std::string(c.id), PendingChallenge{std::string(c.ip), issued});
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

}  // namespace snagwell::internal
