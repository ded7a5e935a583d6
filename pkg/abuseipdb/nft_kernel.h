// Whether the firewall still enforces the blocklist, judged from nft's JSON listing of the
// blocklist chain.
#pragma once

#include "platform/env/env.h"
#include "quarl/config.h"

namespace abuseipdb {

// True when "nft -j list chain inet filter CHAIN" succeeds and shows the chain (the last chain
// object of the listing) on the input hook, with a rule that matches the blocklist set and
// drops. Any failure gives false; nothing is logged.
bool RulesetEnforced(const quarl::Config& config, platform::env::Env& env);

}  // namespace abuseipdb
