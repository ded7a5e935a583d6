// ip_denylist: one pass that brings the node's nftables blocklist and nginx geo map in step
// with the platform's bad-IP list. Logs one line per decision; a failure is logged as its own
// text and ends the run with status 1.
#include <malloc.h>

#include "abuseipdb/run.h"
#include "platform/base/log.h"
#include "platform/cli/flags.h"
#include "platform/env/env.h"
#include "quarl/config.h"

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
  if (auto s = abuseipdb::Run(config, dry_run, platform::DefaultEnv()); !s) {
    platform::log::Fatal(s.error().message());
  }
  return 0;
}
