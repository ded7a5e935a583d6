#include "offsitebackup/recency.h"

#include <sys/stat.h>

#include <cerrno>

namespace offsitebackup {

platform::Result<bool> IsPathYoungerThan(const std::string& path, std::chrono::nanoseconds limit,
                                         platform::Time now) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return true;
    platform::Error cause = platform::PosixError("stat " + path, err);
    return platform::Fail(platform::Wrap("error checking node creation time at " + path, cause));
  }
  platform::Time modified =
      platform::Unix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
  return IsFileYoungerThan(modified, now, limit);
}

bool IsFileYoungerThan(platform::Time modified, platform::Time now,
                       std::chrono::nanoseconds limit) {
  return platform::Sub(now, modified) < limit;
}

bool IsNodeTooYoung(platform::Env& env) {
  auto young = IsPathYoungerThan(kNodeCreatedAtPath, std::chrono::hours(24), env.Now());
  return young.value_or(false);
}

}  // namespace offsitebackup
