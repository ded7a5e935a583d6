// One pass of ip_denylist: fetch the bad-IP list, then bring the nftables ruleset and the nginx
// geo map in step with it, loading and reloading only what changed.
#pragma once

#include "platform/base/error.h"
#include "platform/env/env.h"
#include "quarl/config.h"

namespace abuseipdb {

// Fetches and parses the list, then: on a dry run logs what it would block and changes
// nothing; over an empty list logs so and changes nothing; otherwise writes the ruleset file,
// loads it unless it is unchanged and still enforced, and writes the nginx map and reloads
// nginx when the map changed (skipped when nginx is not installed). Logs one line for each
// decision through env.Log. Stops at the first error and gives it unchanged, so its text is the
// line the program ends with; what was done before stays done.
platform::Status Run(const quarl::Config& config, bool dry_run, platform::env::Env& env);

}  // namespace abuseipdb
