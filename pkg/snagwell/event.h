// The records that one pass of the challenge collector works on: the challenge events read
// from the bot-challenge service's log, the challenges still waiting for their acceptance, and
// the state that one pass hands to the next.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/rfc3339.h"

namespace snagwell {

// One challenge event of the log.
struct Event {
  std::string Challenge;  // never empty
  std::string IP;         // the logged "x-forwarded-for" text as written; may be empty
  bool Accepted = false;  // true: "challenge accepted"; false: "new challenge issued"
  platform::Time Time;    // the zero time when the line gives none that can be read
  bool operator==(const Event&) const = default;
};

// An issued challenge not yet accepted, kept between passes.
struct PendingChallenge {
  std::string IP;
  platform::Time IssuedAt;
  bool operator==(const PendingChallenge&) const = default;
};

// Challenge identifier to pending challenge.
using PendingSet = std::unordered_map<std::string, PendingChallenge>;
// Client IP text to a counter change; the collector's maps never hold 0.
using Deltas = std::unordered_map<std::string, int64_t>;

// What one pass hands to the next.
struct State {
  int64_t Offset = 0;   // log position of the first byte not yet consumed
  std::string FileID;   // "DEV:INODE" of the file Offset belongs to; empty when none
  PendingSet Pending;
  Deltas Buffer;        // deltas no delivery has acknowledged yet
  bool operator==(const State&) const = default;
};

}  // namespace snagwell
