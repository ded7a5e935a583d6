// Node age: a node younger than a day has no offsite backups to judge yet. Its age is the age
// of the modification time of the node creation marker.
#pragma once

#include <chrono>
#include <string>

#include "platform/base/error.h"
#include "platform/env/env.h"
#include "platform/time/time.h"

namespace offsitebackup {

// The node creation marker, under the node's root; only its modification time is used.
inline constexpr char kNodeCreatedAtPath[] = "/etc/quorvane/node_created_at";

// What a check prints when it passes a node for being too young.
inline constexpr char kNodeTooYoungMessage[] = "Node is too young for reliable backup checks.\n";

// Whether the file at `path`, its status read through env.Stat, was last modified less than
// `limit` before `now`. A missing file counts as young (true, no error). Any other failure to
// read its status gives false and "error checking node creation time at PATH: CAUSE" with the
// cause attached.
platform::Result<bool> IsPathYoungerThan(const std::string& path, std::chrono::nanoseconds limit,
                                         platform::time::Time now, platform::env::Env& env);

// True when now - modified is strictly less than `limit` (so a time in the future is young).
bool IsFileYoungerThan(platform::time::Time modified, platform::time::Time now,
                       std::chrono::nanoseconds limit);

// True when the node creation marker (kNodeCreatedAtPath under env.Root()) is missing or
// younger than 24 hours before env.Now(). A marker whose status cannot be read counts as old
// enough; that error is reported nowhere.
bool IsNodeTooYoung(platform::env::Env& env);

}  // namespace offsitebackup
