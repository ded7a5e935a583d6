// ip_denylist: one pass that brings the node's nftables blocklist and nginx geo map in step
// with the platform's bad-IP list. Logs one line per decision; a failure is logged as its own
// text and ends the run with status 1.
#include <fmt/format.h>
#include <malloc.h>

#include <string>

#include "abuseipdb/abuseipdb.h"
#include "abuseipdb/nft_kernel.h"
#include "abuseipdb/nginx.h"
#include "platform/cli/flags.h"
#include "platform/base/log.h"
#include "quarl/config.h"

namespace {

namespace log = platform::log;

template <typename T>
T orFatal(platform::Result<T> result) {
  if (!result) log::Fatal(result.error().message());
  return std::move(*result);
}

void orFatal(const platform::Status& status) {
  if (!status) log::Fatal(status.error().message());
}

}  // namespace

int main(int argc, char** argv) {
  // A large list makes a few buffers of many megabytes, one after the other. A fixed mmap
  // threshold hands each back to the system when it is freed (glibc would otherwise raise the
  // threshold and keep them in the heap), so the peak stays near the largest step.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): set before any other thread exists.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  bool dry_run = false;
  platform::FlagSet flags(argc > 0 ? argv[0] : "ip_denylist");
  flags.Bool("dry-run", &dry_run, "Do not apply the blocklist, only retrieve IPS to block");
  flags.ParseOrExit(platform::Arguments(argc, argv));

  const quarl::Config config = quarl::NewConfig();
  abuseipdb::AddressList ips =
      abuseipdb::ParseBlocklistResponse(orFatal(abuseipdb::FetchBlocklist(config)));
  const size_t count = ips.size();  // before any de-duplication

  if (dry_run) {
    log::Print(
        fmt::format("DRY RUN - Not updating real configurations. Would have blocked {} "
                    "bad IPs in the firewall and nginx blocklist.\n",
                    count));
    return 0;
  }
  if (count == 0) {
    log::Print("No bad IPs found, not updating the blocklist in the firewall.\n");
    return 0;
  }

  bool changed = orFatal(abuseipdb::CreateBlocklistFileOnDisk(config, ips));
  if (!changed && abuseipdb::RulesetEnforced(config)) {
    log::Print("Blocklist file unchanged and enforced, not touching the firewall.\n");
  } else {
    orFatal(abuseipdb::ApplyBlocklist(config));
    if (changed) {
      log::Print(fmt::format(
          "Blocklist changed, applied new ruleset with {} bad IPs in the firewall.\n", count));
    } else {
      log::Print("Blocklist file unchanged but not enforced, re-applied the ruleset.\n");
    }
  }

  if (!abuseipdb::NginxInstalled()) {
    log::Print("Nginx not found, skipping nginx blocklist.\n");
    return 0;
  }
  if (orFatal(abuseipdb::CreateNginxBlocklistFileOnDisk(config, ips))) {
    orFatal(abuseipdb::ReloadNginx());
    log::Print(fmt::format("Nginx blocklist changed, reloaded nginx with {} bad IPs.\n", count));
  } else {
    log::Print("Nginx blocklist unchanged, not reloading nginx.\n");
  }
  return 0;
}
