#include "cmd/check.h"

#include "offsitebackup/filesystem/duply.h"
#include "offsitebackup/mysql/mysql_status.h"
#include "offsitebackup/recency.h"
#include "offsitebackup/state.h"
#include "platform/base/log.h"
#include "quarl/database.h"
#include "quarl/node_environment.h"

namespace cmd {

namespace filesystem = offsitebackup::filesystem;
namespace mysql = offsitebackup::mysql;

platform::CommandRunner execCommand = platform::RunCommand;

std::unique_ptr<platform::cli::Command> NewCheckCommand() {
  auto c = std::make_unique<platform::cli::Command>();
  c->Use = "check <type>";
  c->Short = "Check the status of offsite backups";
  c->Long = "Check the status of offsite backups. Valid types: filesystem, mysql";
  c->ValidArgs = {"filesystem", "mysql"};
  c->Args = platform::cli::MatchAll({platform::cli::ExactArgs(1), platform::cli::OnlyValidArgs()});
  c->Run = check;
  return c;
}

FilesystemResult checkFilesystem() {
  if (offsitebackup::IsNodeTooYoung()) {
    platform::WriteStdout("Node is too young for reliable backup checks.\n");
    return {true, nullptr};
  }
  // duplicity prints the chain dates in the local time of its process, and the report is read
  // as UTC: TZ=UTC makes the two agree on a node whose zone is not UTC.
  platform::Command duply{"duply", {"quo", "status"}, {"TZ=UTC"}};
  duply.timeout = kDuplyTimeout;
  platform::ProcessOutput out = execCommand(duply, platform::Capture::kCombined);
  if (out.status) {
    auto entries = filesystem::ParseDuplyStatus(out.output);
    return {filesystem::CheckDuplyRecentBackup(entries, 25), nullptr};
  }
  const platform::Error& kind = filesystem::ParseDuplyError(out.output);
  if (&kind == &filesystem::ErrDuplyAlreadyRunning) {
    platform::WriteStdout(
        "Another duply instance is already running. Skipping filesystem backup check.\n");
    return {false, &kind};
  }
  if (&kind == &filesystem::ErrAwsThrottling) {
    platform::WriteStdout("AWS API throttled. Skipping filesystem backup check.\n");
    return {false, &kind};
  }
  platform::log::Print("Error executing duply command: " + out.status.error().message());
  return {false, nullptr};
}

bool checkMysql(const quarl::Config& config) {
  if (offsitebackup::IsNodeTooYoung()) {
    platform::WriteStdout("Node is too young for reliable backup checks.\n");
    return true;
  }
  quarl::NodeEnvironment env{config.ConfigBaseDir};
  if (!env.HasRole("mysqlmaster")) return true;

  auto statuses = mysql::GetMysqlBackupStatus(config.OffsiteBackup.MysqlStatusPath);
  if (!statuses) {
    platform::log::Print("Error checking MySQL backup status: " + statuses.error().message());
    return false;
  }
  auto databases = mysql::FetchDatabases();
  if (!databases) {
    platform::log::Print("Error fetching MySQL databases: " + databases.error().message());
    return false;
  }
  mysql::Health health = mysql::CheckMysqlBackupHealth(*databases, *statuses, platform::Now());
  if (health.missing > 0) {
    platform::WriteStdout(
        fmt::format("Number of MySQL databases missing backups: {}\n", health.missing));
  }
  if (!health.outdated.empty()) {
    platform::WriteStdout(fmt::format("Number of MySQL databases with outdated backups: {}\n",
                                      health.outdated.size()));
  }
  if (health.healthy) platform::WriteStdout("All MySQL databases have recent backups.\n");
  return health.healthy;
}

void check(platform::cli::Command&, const std::vector<std::string>& args) {
  quarl::Config config = quarl::NewConfig();
  const std::string& type = args.at(0);

  bool verdict = false;
  const platform::Error* check_error = nullptr;
  if (type == "mysql") {
    verdict = checkMysql(config);
  } else {
    FilesystemResult r = checkFilesystem();
    verdict = r.verdict;
    check_error = r.error;
  }

  auto db = quarl::GetStateConnection(config);
  if (!db) platform::log::Fatal("Error opening database: " + db.error().message());
  struct CloseOnReturn {
    quarl::StateDB& db;
    ~CloseOnReturn() {
      if (auto s = db->Close(); !s) {
        platform::log::Print("Error closing database connection: " + s.error().message());
      }
    }
  } closer{*db};

  if (check_error != nullptr) {
    platform::log::Print("Error checking " + type + ", updating checked_at instead.");
    if (auto s = offsitebackup::TouchState(**db, type); !s) {
      platform::log::Fatal("Error touching state in database: " + s.error().message());
    }
    return;
  }
  if (auto s = offsitebackup::SaveState(**db, verdict ? 1 : 0, type); !s) {
    platform::log::Fatal("Error saving state to database: " + s.error().message());
  }
}

}  // namespace cmd
