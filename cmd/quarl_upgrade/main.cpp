// quarl_upgrade: announces the version being installed and brings the state database's schema
// up to date. Arguments are ignored.
#include <fmt/format.h>

#include "platform/base/log.h"
#include "platform/env/env.h"
#include "platform/sql/sqlite.h"
#include "quarl/config.h"
#include "quarl/database.h"

int main() {
  platform::sql::UseSmallPageCaches();
  platform::log::Print(fmt::format("Quarl is upgrading to {}\n", quarl::Version()));
  quarl::Config config = quarl::NewConfig(platform::env::DefaultEnv());
  auto db = quarl::GetStateConnection(config, platform::env::DefaultEnv());
  if (!db) platform::log::Fatal("Error opening database: " + db.error().message());
  // The handle is released by the end of the process.
  return 0;
}
