// The records that one pass of the challenge collector works on: the challenge events read
// from the bot-challenge service's log, the challenges still waiting for their acceptance, and
// the state that one pass hands to the next.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/time/time.h"

namespace snagwell {

// One challenge event of the log. Its texts live in the EventList that holds it.
struct Event {
  std::string_view Challenge;  // never empty
  std::string_view IP;         // the logged "x-forwarded-for" text as written; may be empty
  bool Accepted = false;       // true: "challenge accepted"; false: "new challenge issued"
  platform::time::Time Time;   // the zero time when the line gives none that can be read
  bool operator==(const Event&) const = default;
};

// Events in log order together with the storage of their texts: one block sized for the
// texts of a window, so reading a window costs no allocation per event. Move-only; moving
// keeps the events' texts where they are.
class EventList {
 public:
  EventList() = default;
  // Room for `text_bytes` bytes of texts before Keep falls back to one allocation per text.
  explicit EventList(size_t text_bytes)
      : arena_(text_bytes ? new char[text_bytes] : nullptr), capacity_(text_bytes) {}
  EventList(EventList&&) = default;
  EventList& operator=(EventList&&) = default;

  // A copy of `text` that lives as long as the list.
  std::string_view Keep(std::string_view text);

  std::vector<Event> items;

 private:
  std::unique_ptr<char[]> arena_;
  size_t capacity_ = 0;
  size_t used_ = 0;
  std::vector<std::unique_ptr<std::string>> overflow_;  // texts past the arena's room
};

// An issued challenge not yet accepted, kept between passes.
struct PendingChallenge {
  std::string IP;
  platform::time::Time IssuedAt;
  bool operator==(const PendingChallenge&) const = default;
};

// Challenge identifier to pending challenge.
using PendingSet = std::unordered_map<std::string, PendingChallenge>;
// Client IP text to a counter change; the collector's maps never hold 0.
using Deltas = std::unordered_map<std::string, int64_t>;

// What one pass hands to the next.
struct State {
  int64_t Offset = 0;  // log position of the first byte not yet consumed
  std::string FileID;  // "DEV:INODE" of the file Offset belongs to; empty when none
  PendingSet Pending;
  Deltas Buffer;  // deltas no delivery has acknowledged yet
  bool operator==(const State&) const = default;
};

inline std::string_view EventList::Keep(std::string_view text) {
  if (text.size() > capacity_ - used_) {
    overflow_.push_back(std::make_unique<std::string>(text));
    return *overflow_.back();
  }
  char* at = arena_.get() + used_;
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  return std::string_view(at, text.size());
}

}  // namespace snagwell
