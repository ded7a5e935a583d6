// Loading the ruleset file into the firewall.
#include "abuseipdb/abuseipdb.h"
#include "platform/env/env.h"

namespace abuseipdb {

// Loads the configured ruleset file with "nft -f", capturing both output streams together; on
// failure returns the command, the runner's message and the output on its own line, keeping the
// runner's error as cause.
platform::Status ApplyBlocklist(const quarl::Config& config, platform::env::Env& env) {
  const std::string& path = config.BadIpBlocklist.ListFilePath;
  platform::ProcessOutput run =
      env.RunCommand(platform::Command{"nft", {"-f", path}, {}}, platform::Capture::kCombined);
  if (run.status) return {};
  return platform::Fail(platform::Error::WithCause(
      "nft -f " + path + ": " + run.status.error().message() + "\n" + run.output,
      run.status.error()));
}

}  // namespace abuseipdb
