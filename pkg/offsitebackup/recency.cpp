/*
 * Decides node age from the marker file's modification time. IsPathYoungerThan stats the path and
 * compares through IsFileYoungerThan, and IsNodeTooYoung applies that with a 24-hour limit to the
 * marker under the node's root.
 */
#include "offsitebackup/recency.h"

namespace offsitebackup {

platform::Result<bool> IsPathYoungerThan(const std::string& path, std::chrono::nanoseconds limit,
                                         platform::time::Time now, platform::env::Env& env) {
  auto st = env.Stat(path);
  if (!st) {
    // A missing marker means young, with no error.
    if (st.error().Is(platform::ErrorKind::kNotExist)) return true;
    return platform::Fail(
        platform::Wrap("error checking node creation time at " + path, st.error()));
  }
  platform::time::Time modified =
      platform::time::Unix(st->modified.tv_sec, static_cast<int32_t>(st->modified.tv_nsec));
  return IsFileYoungerThan(modified, now, limit);
}

bool IsFileYoungerThan(platform::time::Time modified, platform::time::Time now,
                       std::chrono::nanoseconds limit) {
  return platform::time::Sub(now, modified) < limit;
}

bool IsNodeTooYoung(platform::env::Env& env) {
  auto young =
      IsPathYoungerThan(env.NodePath(kNodeCreatedAtPath), std::chrono::hours(24), env.Now(), env);
  // Any other stat error counts as old and is dropped.
  return young.value_or(false);
}

}  // namespace offsitebackup
