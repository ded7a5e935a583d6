/*
 * Tests computeDelta and mergeDeltas, mostly through a table of named cases run against a fixed
 * clock of 12:00:00 UTC and a 30-minute time-to-live. Each case gives the pending set and events
 * going in and the deltas and pending set expected out. The runner also checks that the inputs
 * come back unchanged. Separate tests pin the exact boundary of the time-to-live and the merge's
 * sum-and-drop-zero rule.
 */
#include "snagwell/internal/delta.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/time/rfc3339.h"

namespace snagwell::internal {
namespace {

using std::chrono::minutes;
constexpr std::chrono::nanoseconds kTTL = minutes(30);

// Builds a UTC time on one fixed day from an "HH:MM:SS" string, so the cases read as times of day.
platform::time::Time at(const char* hms) {
  return *platform::time::ParseRFC3339(std::string("2026-09-15T") + hms + "Z");
}

Event issue(const char* id, const char* ip, platform::time::Time t) { return {id, ip, false, t}; }
Event accept(const char* id, const char* ip, platform::time::Time t) { return {id, ip, true, t}; }

struct Case {
  const char* name;
  PendingSet pending;
  std::vector<Event> events;
  Deltas want_deltas;
  PendingSet want_pending;
};

TEST(ComputeDeltaTest, Table) {
  const platform::time::Time now = at("12:00:00");
  const platform::time::Time zero;
  // 12:00:00 minus 30 minutes plus 1 ns gives an age of 29:59.999999999, just under kTTL, so it
  // stays pending; ExactlyTheTimeToLiveExpires covers the equal age.
  platform::time::Time just_young = now;  // one nanosecond younger than the time-to-live
  just_young.seconds -= int64_t{30} * 60;
  just_young.nanos = 1;
  platform::time::Time centuries_ago = *platform::time::ParseRFC3339("1500-01-01T00:00:00Z");
  platform::time::Time centuries_ahead = *platform::time::ParseRFC3339("2500-01-01T00:00:00Z");
  platform::time::Time later = at("12:10:00");

  Case cases[] = {
      {"worked example 1",
       {{"A", {"198.51.100.7", at("11:40:00")}}, {"B", {"203.0.113.5", at("11:20:00")}}},
       {issue("N", "198.51.100.7", at("11:55:00")), accept("A", "192.0.2.1", at("11:56:00")),
        accept("D", "192.0.2.9", at("11:57:00"))},
       {{"198.51.100.7", 1}, {"203.0.113.5", -1}, {"192.0.2.9", 1}},
       {{"N", {"198.51.100.7", at("11:55:00")}}}},
      {"worked example 2",
       {{"E", {"192.0.2.1", at("11:30:00")}}},
       {issue("F", "192.0.2.1", at("11:59:00")), accept("F", "192.0.2.1", at("11:59:30")),
        issue("G", "203.0.113.8", zero)},
       {},
       {{"G", {"203.0.113.8", now}}}},
      {"worked example 3",
       {},
       {accept("H", "198.51.100.2", at("11:58:00")), issue("H", "203.0.113.4", at("11:57:00")),
        issue("J", "192.0.2.5", at("11:50:00")), issue("J", "192.0.2.6", at("11:52:00"))},
       {{"198.51.100.2", 1}},
       {{"J", {"192.0.2.5", at("11:50:00")}}}},
      {"nothing in, nothing out", {}, {}, {}, {}},
      {"one nanosecond younger than the time-to-live stays",
       {{"Y", {"1", just_young}}},
       {},
       {},
       {{"Y", {"1", just_young}}}},
      {"issue time in the future stays pending",
       {},
       {issue("F", "1", later)},
       {},
       {{"F", {"1", later}}}},
      {"centuries in the past expire", {{"P", {"1", centuries_ago}}}, {}, {{"1", -1}}, {}},
      {"centuries ahead stay pending",
       {{"P", {"1", centuries_ahead}}},
       {},
       {},
       {{"P", {"1", centuries_ahead}}}},
      {"acceptance never issued", {}, {accept("X", "9", at("11:00:00"))}, {{"9", 1}}, {}},
      {"issue then acceptance: the issue's address",
       {},
       {issue("X", "1", at("11:58:00")), accept("X", "2", at("11:59:00"))},
       {{"1", 1}},
       {}},
      {"accepted twice counts once",
       {},
       {accept("X", "1", at("11:58:00")), accept("X", "1", at("11:59:00"))},
       {{"1", 1}},
       {}},
      {"+1 and -1 for one address cancel",
       {{"old", {"1", at("11:00:00")}}},
       {accept("X", "1", at("11:59:00"))},
       {},
       {}},
      {"no address counts under the empty text",
       {},
       {accept("X", "", at("11:59:00"))},
       {{"", 1}},
       {}},
      {"a stored zero issue time starts now", {{"Z", {"1", zero}}}, {}, {}, {{"Z", {"1", now}}}},
      {"an event without an identifier is skipped", {}, {accept("", "1", at("11:59:00"))}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies made before the call let the checks below show computeDelta leaves both inputs
    // untouched.
    const PendingSet pending_before = c.pending;
    const std::vector<Event> events_before = c.events;
    DeltaResult r = computeDelta(c.pending, c.events, now, kTTL);
    EXPECT_EQ(r.deltas, c.want_deltas);
    EXPECT_EQ(r.pending, c.want_pending);
    EXPECT_EQ(c.pending, pending_before);
    EXPECT_EQ(c.events, events_before);
  }
}

TEST(ComputeDeltaTest, ExactlyTheTimeToLiveExpires) {
  const platform::time::Time now = at("12:00:00");
  // An age of exactly 30 minutes is not under the time-to-live, so E expires to -1 through the
  // strict comparison in computeDelta.
  DeltaResult r = computeDelta({{"E", {"1", at("11:30:00")}}}, {}, now, kTTL);
  EXPECT_EQ(r.deltas, (Deltas{{"1", -1}}));
  EXPECT_TRUE(r.pending.empty());
}

TEST(MergeDeltasTest, SumsWithoutZeros) {
  const Deltas buffered{{"a", 1}, {"b", 2}};
  const Deltas fresh{{"a", -1}, {"c", 3}, {"d", -4}};
  // a's +1 and -1 cancel and the zero entry is dropped; b, c and d pass through as they are.
  EXPECT_EQ(mergeDeltas(buffered, fresh), (Deltas{{"b", 2}, {"c", 3}, {"d", -4}}));
  EXPECT_EQ(buffered, (Deltas{{"a", 1}, {"b", 2}}));
  EXPECT_TRUE(mergeDeltas({}, {}).empty());
}

}  // namespace
}  // namespace snagwell::internal
