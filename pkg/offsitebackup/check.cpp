#include "offsitebackup/check.h"

#include "offsitebackup/filesystem/filesystem_check.h"
#include "offsitebackup/mysql/mysql_check.h"
#include "offsitebackup/state.h"
#include "quarl/database.h"

namespace offsitebackup {

platform::Status Check(const std::string& type, const quarl::Config& config,
                       platform::env::Env& env) {
  bool verdict = false;
  bool transient = false;
  if (type == "mysql") {
    auto r = mysql::CheckMysql(config, env);
    if (!r) return platform::Fail(r.error());
    verdict = *r;
  } else {
    filesystem::FilesystemResult r = filesystem::CheckFilesystem(env);
    verdict = r.verdict;
    transient = r.error.has_value();
  }

  // Opened only now, so that a slow or failing check never holds the database open.
  auto db = quarl::GetStateConnection(config, env);
  if (!db) return platform::Fail(platform::Wrap("opening database", db.error()));
  // Closed on the normal paths only: after a failure the caller ends the process at once,
  // and a fatal exit runs no clean-up.
  auto close = [&] {
    if (auto s = (*db)->Close(); !s) {
      env.Log("Error closing database connection: " + s.error().message());
    }
  };

  if (transient) {
    env.Log("Error checking " + type + ", updating checked_at instead.");
    if (auto s = TouchState(**db, type, env); !s) {
      return platform::Fail(platform::Wrap("touching state in database", s.error()));
    }
    close();
    return {};
  }
  if (auto s = SaveState(**db, verdict ? 1 : 0, type, env); !s) {
    return platform::Fail(platform::Wrap("saving state to database", s.error()));
  }
  close();
  return {};
}

}  // namespace offsitebackup
