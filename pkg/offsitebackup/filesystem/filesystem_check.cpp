#include "offsitebackup/filesystem/filesystem_check.h"

#include "offsitebackup/filesystem/duply.h"
#include "offsitebackup/recency.h"

namespace offsitebackup::filesystem {

FilesystemResult JudgeDuply(platform::env::Env& env) {
  // duplicity prints the chain dates in the local time of its process, and the report is read
  // as UTC: TZ=UTC makes the two agree on a node whose zone is not UTC.
  platform::Command duply{"duply", {"quo", "status"}, {"TZ=UTC"}};
  duply.timeout = kDuplyTimeout;
  platform::ProcessOutput out = env.RunCommand(duply, platform::Capture::kCombined);
  if (out.status) {
    auto entries = ParseDuplyStatus(out.output);
    return {CheckDuplyRecentBackup(entries, 25, env), std::nullopt};
  }
  platform::Error kind = ParseDuplyError(out.output);
  if (kind.Is(platform::ErrorKind::kAlreadyRunning)) {
    env.Out("Another duply instance is already running. Skipping filesystem backup check.\n");
    return {false, kind};
  }
  if (kind.Is(platform::ErrorKind::kThrottled)) {
    env.Out("AWS API throttled. Skipping filesystem backup check.\n");
    return {false, kind};
  }
  env.Log("Error executing duply command: " + out.status.error().message());
  return {false, std::nullopt};
}

FilesystemResult CheckFilesystem(platform::env::Env& env) {
  if (IsNodeTooYoung(env)) {
    env.Out(kNodeTooYoungMessage);
    return {true, std::nullopt};
  }
  return JudgeDuply(env);
}

}  // namespace offsitebackup::filesystem
