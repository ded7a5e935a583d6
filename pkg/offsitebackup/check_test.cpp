/*
 * Tests of offsitebackup::Check on a fake node. Node sets up a temporary root with a fixed clock,
 * a scripted command runner for duply and the MySQL client, roles.json, a MySQL status file and a
 * creation marker aged 48 hours. Each case adjusts one part, runs Check, and compares what was
 * written to out and log, the commands run, and the offsite_backups rows. Later runs move the
 * clock to show how rows are extended or started, how transient duply failures only touch
 * checked_at, and which errors stop Check before or after the database is opened.
 */
#include "offsitebackup/check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "offsitebackup/mysql/mysql_status.h"
#include "offsitebackup/recency.h"
#include "offsitebackup/testing_internal.h"
#include "platform/base/file.h"
#include "platform/testing/fake_env.h"
#include "platform/testing/temp_dir.h"
#include "quarl/database.h"

namespace {

using offsitebackup::Exited;
using offsitebackup::Testdata;
using platform::ProcessOutput;
using std::chrono::hours;

// 2026-12-16 12:00:00 UTC.
constexpr platform::time::Time kNow{1797422400, 0, 0};

// One node under a temporary root: its configuration directory with the creation marker and
// roles.json, the state database and the MySQL status file. duply and the MySQL client answer
// as the test sets them; the schema dump's sqlite3 fails, so that no dump lands in the working
// directory (a failed dump is no error).
class Node {
 public:
  Node() {
    env.root = tmp_.path();
    env.now = [this] { return now; };
    env.run = [this](const platform::Command& command, platform::Capture) {
      // The schema dump's sqlite3 fails before being recorded, so ran lists only the commands the
      // check itself runs.
      if (command.name == "sqlite3") return Exited("", 1);
      ran.push_back(command.name);
      if (command.name == "duply") return duply;
      if (command.name == offsitebackup::mysql::kMysqlClient) return client;
      // Any command other than the three expected ones fails the test. The check still gets a
      // failed exit so it can go on.
      ADD_FAILURE() << "unexpected command " << command.name;
      return Exited("", 127);
    };
    EXPECT_TRUE(platform::MkdirAll(env.NodePath("/etc/quorvane"), 0755));
    config.ConfigBaseDir = env.NodePath("/etc/quorvane");
    config.DBPath = tmp_.File("statefiles/quorvane.db");
    config.OffsiteBackup.MysqlStatusPath = tmp_.File("mysql_backup_status.json");
    Write("etc/quorvane/roles.json", R"(["mysqlmaster"])");
    Write("mysql_backup_status.json", R"({"appdb": {"last_backup": "2026-12-16T02:00:00"}})");
    Write("etc/quorvane/node_created_at", "");
    // 48 hours puts the node past the age test, so the checks actually run duply or the MySQL
    // client.
    Age(hours(48));
  }

  void Write(const std::string& name, const std::string& text) {
    EXPECT_TRUE(tmp_.Write(name, text));
  }
  // Makes the creation marker `age` old at kNow.
  void Age(std::chrono::nanoseconds age) {
    const std::string marker = env.NodePath(offsitebackup::kNodeCreatedAtPath);
    // The first timespec is the access time, left as it is by UTIME_OMIT. The second sets the
    // modification time to kNow minus `age`, in whole seconds.
    struct timespec times[2] = {{0, UTIME_OMIT}, {platform::time::Add(kNow, -age).seconds, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, marker.c_str(), times, 0), 0);
  }
  // The rows of offsite_backups in id order, each as "TYPE STATUS CREATED_AT LAST_CHECKED_AT"
  // with the times in seconds after kNow.
  std::vector<std::string> Rows() const {
    std::vector<std::string> out;
    // No database file means Check never opened it, so there are no rows to report.
    if (!std::filesystem::exists(config.DBPath)) return out;
    quarl::StateDB db = quarl::OpenStateHandle(config.DBPath);
    auto rows = db->QueryContext(
        "SELECT type, status, created_at, last_checked_at FROM offsite_backups ORDER BY id");
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows) {
      for (const auto& r : rows->rows) {
        // Times are shown relative to kNow. For example, a row created at kNow and checked one
        // hour later reads "filesystem 1 0 3600".
        out.push_back(fmt::format("{} {} {} {}", std::get<std::string>(r[0]),
                                  std::get<int64_t>(r[1]), std::get<int64_t>(r[2]) - kNow.seconds,
                                  std::get<int64_t>(r[3]) - kNow.seconds));
      }
    }
    (void)db->Close();
    return out;
  }

  platform::testing::FakeEnv env;
  quarl::Config config;
  platform::time::Time now = kNow;
  ProcessOutput duply{Testdata("duply-status-one-chain-full-incr.txt"), "", {}};
  ProcessOutput client{"table_schema\tcreated_at\nappdb\t2026-12-10 05:08:11\n", "", {}};
  std::vector<std::string> ran;  // the commands run, sqlite3 left out

 private:
  platform::testing::TempDir tmp_{"check_test"};
};

TEST(CheckTest, VerdictsAreRecorded) {
  const std::string recent =
      "Most recent backup: Type=Incremental, CreatedAt=2026-12-16 05:02:38 +0000 UTC\n";
  struct Case {
    const char* name;
    std::string type;
    std::function<void(Node&)> setup;
    std::string out, log;
    // The commands run, in order, excluding sqlite3; empty when the age test or the roles stop the
    // check first.
    std::vector<std::string> ran;
    std::string row;
  } cases[] = {
      {"filesystem, young node",
       "filesystem",
       [](Node& n) { n.Age(hours(23)); },
       offsitebackup::kNodeTooYoungMessage,
       "",
       {},
       "filesystem 1 0 0"},
      {"filesystem, recent chain",
       "filesystem",
       [](Node&) {},
       recent,
       "",
       {"duply"},
       "filesystem 1 0 0"},
      {"filesystem, old chain",
       "filesystem",
       [](Node& n) { n.duply.output = Testdata("duply-status-one-digit-day.txt"); },
       "Most recent backup: Type=Incremental, CreatedAt=2026-12-01 23:59:59 +0000 UTC\n",
       "",
       {"duply"},
       "filesystem 0 0 0"},
      {"filesystem, duply fails",
       "filesystem",
       [](Node& n) { n.duply = Exited(Testdata("duply-status-missing-profile.txt"), 1); },
       "",
       "Error executing duply command: exit status 1\n",
       {"duply"},
       "filesystem 0 0 0"},
      {"mysql, young node",
       "mysql",
       [](Node& n) { n.Age(hours(1)); },
       offsitebackup::kNodeTooYoungMessage,
       "",
       {},
       "mysql 1 0 0"},
      {"mysql, not the master",
       "mysql",
       [](Node& n) { n.Write("etc/quorvane/roles.json", R"(["web"])"); },
       "",
       "",
       {},
       "mysql 1 0 0"},
      {"mysql, recent backups",
       "mysql",
       [](Node&) {},
       "All MySQL databases have recent backups.\n",
       "",
       {"/usr/bin/mysql"},
       "mysql 1 0 0"},
      {"mysql, outdated backup",
       "mysql",
       [](Node& n) {
         n.Write("mysql_backup_status.json",
                 R"({"appdb": {"last_backup": "2026-12-01T02:00:00"}})");
       },
       "Number of MySQL databases with outdated backups: 1\n",
       "MySQL database 'appdb' last backup is too old: 2026-12-01 02:00:00 +0000 UTC\n",
       {"/usr/bin/mysql"},
       "mysql 0 0 0"},
      {"mysql, status file missing",
       "mysql",
       [](Node& n) { n.config.OffsiteBackup.MysqlStatusPath += ".gone"; },
       "",
       "Error reading MySQL backup status file: open {STATUS}: No such file or directory\n"
       "Error checking MySQL backup status: open {STATUS}: No such file or directory\n",
       {},
       "mysql 0 0 0"},
  };
  // Each case gets a fresh Node, so every check starts with an empty database and must leave
  // exactly one row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    c.setup(node);
    auto s = offsitebackup::Check(c.type, node.config, node.env);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(node.env.out(), c.out);
    std::string log = c.log;
    // The status path is known only after the case's setup, so each "{STATUS}" (8 characters) in
    // the expected log is replaced with it.
    for (size_t at; (at = log.find("{STATUS}")) != std::string::npos;)
      log.replace(at, 8, node.config.OffsiteBackup.MysqlStatusPath);
    EXPECT_EQ(node.env.log(), log);
    EXPECT_EQ(node.ran, c.ran);
    EXPECT_EQ(node.Rows(), std::vector<std::string>{c.row});
  }
}

// A run that gives the verdict of the newest row moves its checked time; another verdict
// starts a row of its own.
TEST(CheckTest, LaterRunsExtendOrStartARow) {
  Node node;
  // First run at kNow with a recent chain creates the row with status 1, created and checked at 0.
  ASSERT_TRUE(offsitebackup::Check("filesystem", node.config, node.env));
  node.now = platform::time::Add(kNow, hours(1));
  // Same verdict an hour later: the existing row's checked time moves to 3600 and no row is added.
  ASSERT_TRUE(offsitebackup::Check("filesystem", node.config, node.env));
  EXPECT_EQ(node.Rows(), std::vector<std::string>{"filesystem 1 0 3600"});
  node.now = platform::time::Add(kNow, hours(2));
  node.duply.output = Testdata("duply-status-no-backups.txt");
  // At two hours the chain is gone and the verdict turns to 0, so a new row starts at 7200 while
  // the old one keeps its times.
  ASSERT_TRUE(offsitebackup::Check("filesystem", node.config, node.env));
  EXPECT_EQ(node.Rows(),
            (std::vector<std::string>{"filesystem 1 0 3600", "filesystem 0 7200 7200"}));
}

// After a transient duply failure the verdict stays as recorded and only its checked time
// moves; with nothing recorded yet, nothing is.
TEST(CheckTest, TransientDuplyFailuresTouchTheState) {
  struct Case {
    const char* name;
    ProcessOutput duply;
    std::string out;
  } cases[] = {
      {"another instance", Exited(Testdata("duply-status-another-instance.txt"), 23),
       "Another duply instance is already running. Skipping filesystem backup check.\n"},
      {"throttled",
       Exited("botocore.exceptions.ClientError: An error occurred (ThrottlingException)", 1),
       "AWS API throttled. Skipping filesystem backup check.\n"},
  };
  const std::string touched = "Error checking filesystem, updating checked_at instead.\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    // Both outputs count as transient failures: the log shows the touched line instead of the
    // duply error line written for a plain exit failure.
    node.duply = c.duply;
    ASSERT_TRUE(offsitebackup::Check("filesystem", node.config, node.env));
    EXPECT_EQ(node.env.out(), c.out);
    EXPECT_EQ(node.env.log(), touched);
    // With no row recorded yet, touching the state creates nothing.
    EXPECT_TRUE(node.Rows().empty());

    Node recorded;
    // A normal first run records status 1 at kNow. The transient run an hour later moves only
    // checked_at to 3600 and leaves the status as it was.
    ASSERT_TRUE(offsitebackup::Check("filesystem", recorded.config, recorded.env));
    recorded.now = platform::time::Add(kNow, hours(1));
    recorded.duply = c.duply;
    ASSERT_TRUE(offsitebackup::Check("filesystem", recorded.config, recorded.env));
    // The log holds only the touched line, since the successful first run logged nothing.
    EXPECT_EQ(recorded.env.log(), touched);
    EXPECT_EQ(recorded.Rows(), std::vector<std::string>{"filesystem 1 0 3600"});
  }
}

TEST(CheckTest, Errors) {
  // Without roles.json the MySQL check fails before the database is opened.
  Node no_roles;
  // Removing roles.json makes the MySQL check fail before any command runs or the database is
  // created.
  ASSERT_EQ(::unlink(no_roles.env.NodePath("/etc/quorvane/roles.json").c_str()), 0);
  auto s = offsitebackup::Check("mysql", no_roles.config, no_roles.env);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "getting roles: failed to read roles file: open " +
                                     no_roles.config.ConfigBaseDir +
                                     "/roles.json: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(no_roles.config.DBPath));
  EXPECT_TRUE(no_roles.ran.empty());

  // A database that cannot be opened: the check's findings are out, nothing is recorded.
  Node no_database;
  // A regular file named plain, with the database path beneath it, so creating the database
  // directory fails with "Not a directory".
  no_database.Write("plain", "");
  no_database.config.DBPath = no_database.env.NodePath("/plain/quorvane.db");
  s = offsitebackup::Check("filesystem", no_database.config, no_database.env);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "opening database: create database directory: mkdir " +
                                     no_database.env.NodePath("/plain") + ": Not a directory");
  // The check runs before the database is opened, so its finding is already written to out when
  // the open fails.
  EXPECT_EQ(no_database.env.out(),
            "Most recent backup: Type=Incremental, CreatedAt=2026-12-16 05:02:38 +0000 UTC\n");
}

}  // namespace
