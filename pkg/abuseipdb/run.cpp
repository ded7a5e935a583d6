// The one pass of ip_denylist, step by step: fetch, parse, the firewall step, the nginx step.
// Each step's error ends the pass as it is; the log lines are the decisions taken.
#include "abuseipdb/run.h"

#include <fmt/format.h>

#include <string>

#include "abuseipdb/abuseipdb.h"
#include "abuseipdb/abuseipdb_internal.h"
#include "abuseipdb/nft_kernel.h"
#include "abuseipdb/nginx.h"

namespace abuseipdb {
namespace {

// Writes the ruleset file and loads it unless it is unchanged and the firewall still enforces
// it. `count` is the list's length before de-duplication.
platform::Status updateFirewall(const quarl::Config& config, const TextRefs& dotted, size_t count,
                                platform::env::Env& env) {
  auto changed = writeRulesetFile(config, dotted, env);
  if (!changed) return platform::Fail(changed.error());
  if (!*changed && RulesetEnforced(config, env)) {
    env.Log("Blocklist file unchanged and enforced, not touching the firewall.\n");
    return {};
  }
  if (auto s = ApplyBlocklist(config, env); !s) return s;
  if (*changed) {
    env.Log(fmt::format("Blocklist changed, applied new ruleset with {} bad IPs in the firewall.\n",
                        count));
  } else {
    env.Log("Blocklist file unchanged but not enforced, re-applied the ruleset.\n");
  }
  return {};
}

// Writes the nginx map and reloads nginx when the map changed; nothing without nginx.
platform::Status updateNginx(const quarl::Config& config, const TextRefs& dotted, size_t count,
                             platform::env::Env& env) {
  if (!NginxInstalled(env)) {
    env.Log("Nginx not found, skipping nginx blocklist.\n");
    return {};
  }
  auto changed = writeNginxFile(config, dotted, env);
  if (!changed) return platform::Fail(changed.error());
  if (!*changed) {
    env.Log("Nginx blocklist unchanged, not reloading nginx.\n");
    return {};
  }
  if (auto s = ReloadNginx(env); !s) return s;
  env.Log(fmt::format("Nginx blocklist changed, reloaded nginx with {} bad IPs.\n", count));
  return {};
}

}  // namespace

platform::Status Run(const quarl::Config& config, bool dry_run, platform::env::Env& env) {
  auto body = FetchBlocklist(config, env);
  if (!body) return platform::Fail(body.error());
  AddressList ips = ParseBlocklistResponse(std::move(*body));
  const size_t count = ips.size();  // before any de-duplication

  if (dry_run) {
    env.Log(fmt::format(
        "DRY RUN - Not updating real configurations. Would have blocked {} bad IPs in the "
        "firewall and nginx blocklist.\n",
        count));
    return {};
  }
  if (count == 0) {
    env.Log("No bad IPs found, not updating the blocklist in the firewall.\n");
    return {};
  }
  // Sorted once for both files, which both take the dotted-decimal forms.
  TextRefs dotted = normalizeBadIps(std::move(ips));
  dotted.ToDotted();
  if (auto s = updateFirewall(config, dotted, count, env); !s) return s;
  return updateNginx(config, dotted, count, env);
}

}  // namespace abuseipdb
