// snagwell_collector: one pass of the bot-challenge counter collector. Reads the log from
// where the last pass stopped, stores the new state and posts the per-IP deltas.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/cli/flags.h"
#include "platform/env/env.h"
#include "platform/sql/sqlite.h"
#include "quarl/config.h"
#include "quarl/database.h"
#include "snagwell/collector.h"

namespace {

// Reads the host name into a zeroed buffer and passes one byte less than its size, so a
// terminating NUL is always left even when the name is cut short. The std::string is then built up
// to that NUL. On failure it returns a POSIX error carrying errno.
platform::Result<std::string> hostname() {
  char buf[HOST_NAME_MAX + 1] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0)
    return platform::Fail(platform::PosixError("hostname", errno));
  return std::string(buf);
}

}  // namespace

int main(int argc, char** argv) {
  platform::sql::UseSmallPageCaches();
  bool dry_run = false;
  platform::cli::FlagSet flags(argv[0]);
  flags.Bool("dry-run", &dry_run, "Process challenges and print the counter count without sending");
  flags.ParseOrExit(platform::cli::Arguments(argc, argv));

  quarl::Config config = quarl::NewConfig(platform::env::DefaultEnv());
  auto db = quarl::GetStateConnection(config, platform::env::DefaultEnv());
  if (!db) platform::log::Fatal("Error opening database: " + db.error().message());

  auto host = hostname();
  if (!host) platform::log::Fatal("Error resolving hostname: " + host.error().message());

  // The first dereference unwraps the result and the second the connection handle, which the
  // collector uses while the handle stays open. That is why Close comes only after Run returns.
  snagwell::Collector collector =
      snagwell::NewCollector(platform::env::DefaultEnv(), **db, config.Snagwell);
  // A failed run goes to Fatal instead of falling through to Close with a zero status.
  if (auto s = collector.Run(*host, dry_run); !s) {
    platform::log::Fatal("snagwell collector failed: " + s.error().message());
  }
  (void)(*db)->Close();
  return 0;
}
