// ip_denylist: one pass that brings the node's nftables blocklist and nginx geo map in step
// with the platform's bad-IP list. Logs one line per decision; a failure is logged as its own
// text and ends the run with status 1.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "abuseipdb/run.h"
#include "platform/base/log.h"
#include "platform/cli/flags.h"
#include "platform/env/env.h"
#include "quarl/config.h"

namespace {

// A large list makes a few buffers of many megabytes one after the other: the body as it grows,
// the sorted list, each rendered file. They all come from the heap, which is never handed back
// to the system, so the pages that one of them touched serve the next, where a fresh mapping for
// each would fault every page in again (a fault costs more than filling the page). The heap
// is grown in one step of kHeapReserve (address space only); past its first kSmallHeap, which
// is all a list of a few hundred thousand entries needs, it asks for huge pages, so a list of
// millions faults once per 2 MiB instead of once per 4 KiB. Without huge pages it works as well.
constexpr size_t kHeapReserve = size_t{64} << 20;
constexpr size_t kSmallHeap = size_t{8} << 20;
constexpr size_t kHugePage = size_t{2} << 20;

void setUpHeap() {
  // NOLINTBEGIN(concurrency-mt-unsafe): set before any other thread exists.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, static_cast<int>(kHeapReserve));
  // NOLINTEND(concurrency-mt-unsafe)
  char* before = static_cast<char*>(sbrk(0));
  void* volatile grow = std::malloc(kHugePage);  // larger than what is left: the heap grows now
  std::free(grow);
  char* top = static_cast<char*>(sbrk(0));
  if (top - before <= static_cast<std::ptrdiff_t>(kSmallHeap + kHugePage)) return;
  char* huge = before + kSmallHeap;
  huge += (kHugePage - reinterpret_cast<uintptr_t>(huge) % kHugePage) % kHugePage;
  if (top > huge) ::madvise(huge, static_cast<size_t>(top - huge), MADV_HUGEPAGE);
}

}  // namespace

int main(int argc, char** argv) {
  setUpHeap();
  bool dry_run = false;
  platform::cli::FlagSet flags(argc > 0 ? argv[0] : "ip_denylist");
  flags.Bool("dry-run", &dry_run, "Do not apply the blocklist, only retrieve IPS to block");
  flags.ParseOrExit(platform::cli::Arguments(argc, argv));

  const quarl::Config config = quarl::NewConfig(platform::env::DefaultEnv());
  if (auto s = abuseipdb::Run(config, dry_run, platform::env::DefaultEnv()); !s) {
    platform::log::Fatal(s.error().message());
  }
  return 0;
}
