/*
 * Tests JudgeMysql against a temporary directory that holds roles.json and the status file, with a
 * FakeEnv whose run hook returns the fixture's client_ output and counts calls. Cases cover role
 * gating and missing roles, status-file faults that skip the client, and health verdicts with
 * their printed and logged lines.
 */
#include "offsitebackup/mysql/mysql_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "offsitebackup/testing_internal.h"
#include "platform/testing/fake_env.h"
#include "platform/testing/temp_dir.h"

namespace {

using offsitebackup::Exited;
using offsitebackup::Utc;
using platform::ProcessOutput;

class CheckMysqlTest : public ::testing::Test {
 protected:
  // Every test starts as a mysqlmaster with now fixed at 2026-12-17 12:00 and a client that lists
  // appdb.
  void SetUp() override {
    env_.root = tmp_.path();
    config_.ConfigBaseDir = tmp_.path();
    config_.OffsiteBackup.MysqlStatusPath = tmp_.File("mysql_backup_status.json");
    env_.now = [] { return Utc(2026, 12, 17, 12, 0, 0); };
    // The hook captures this and returns client_ by value at each call, so later edits to client_
    // change what the next run sees.
    env_.run = [this](const platform::Command&, platform::Capture) {
      ++client_runs_;
      return client_;
    };
    write("roles.json", R"(["mysqlmaster"])");
  }
  void write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(tmp_.Write(name, text));
  }

  platform::testing::TempDir tmp_{"check_mysql_test"};
  quarl::Config config_;
  platform::testing::FakeEnv env_;
  // Tab-separated output: a header row, then one row per schema with its creation time.
  ProcessOutput client_{"table_schema\tcreated_at\nappdb\t2026-12-10 05:08:11\n", "", {}};
  int client_runs_ = 0;
};

TEST_F(CheckMysqlTest, RolesDecideWhetherToJudge) {
  // A broken status file shows that a non-master never reads it.
  write("roles.json", R"(["web"])");
  write("mysql_backup_status.json", "broken");
  auto r = offsitebackup::mysql::JudgeMysql(config_, env_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(env_.out() + env_.log(), "");
  EXPECT_EQ(client_runs_, 0);

  // Removing roles.json turns the role lookup into an error result rather than a logged false.
  ASSERT_EQ(::unlink(tmp_.File("roles.json").c_str()), 0);
  r = offsitebackup::mysql::JudgeMysql(config_, env_);
  ASSERT_FALSE(r);
  // The program's fatal line is "Error " and this message.
  EXPECT_EQ(r.error().message(), "getting roles: failed to read roles file: open " + tmp_.path() +
                                     "/roles.json: No such file or directory");
  EXPECT_EQ(env_.out() + env_.log(), "");
}

TEST_F(CheckMysqlTest, StatusFileFaultsSkipTheClient) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::string first;
  } cases[] = {
      {"missing", nullptr,
       "Error reading MySQL backup status file: open " + config_.OffsiteBackup.MysqlStatusPath +
           ": No such file or directory"},
      {"one bad entry",
       R"({"appdb": {"last_backup": "2026-12-17T11:00:00"}, "b": {"last_backup": "2025-09-01T02:00:03Z"}})",
       "Error parsing MySQL backup status file: parsing time \"2025-09-01T02:00:03Z\": extra "
       "text \"Z\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh env per case keeps the logs separate, while sharing the root and the counting run
    // hook.
    platform::testing::FakeEnv env;
    env.root = env_.root;
    env.run = env_.run;
    if (c.content != nullptr) write("mysql_backup_status.json", c.content);
    auto r = offsitebackup::mysql::JudgeMysql(config_, env);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    // The cause is the text after the first ": ", for example "open PATH: No such file or
    // directory". This assumes the path contains no ": ".
    std::string cause = c.first.substr(c.first.find(": ") + 2);
    EXPECT_EQ(env.log(), c.first + "\nError checking MySQL backup status: " + cause + "\n");
    EXPECT_EQ(env.out(), "");
    EXPECT_EQ(client_runs_, 0);
  }
}

TEST_F(CheckMysqlTest, JudgesTheSchemas) {
  // A backup at 02:00 is ten hours before now, so appdb counts as recent.
  write("mysql_backup_status.json", R"({"appdb": {"last_backup": "2026-12-17T02:00:00"}})");
  auto r = offsitebackup::mysql::JudgeMysql(config_, env_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(env_.out(), "All MySQL databases have recent backups.\n");
  EXPECT_EQ(env_.log(), "");

  // A new env for a clean log, reusing the same root, clock and client hook.
  platform::testing::FakeEnv env;
  env.root = env_.root;
  env.now = env_.now;
  env.run = env_.run;
  write(
      "mysql_backup_status.json",
      R"({"appdb": {"last_backup": "2026-12-01T02:00:00"}, "gone": {"last_backup": "2026-12-01T02:00:00"}})");
  // newdb is listed by the server but has no status entry, so it counts as missing. appdb and
  // gone, both dated 2026-12-01, count as outdated, since this test expects gone there even though
  // the client does not list it.
  client_.output += "newdb\t2026-12-01 00:00:00\n";
  r = offsitebackup::mysql::JudgeMysql(config_, env);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(env.out(),
            "Number of MySQL databases missing backups: 1\n"
            "Number of MySQL databases with outdated backups: 2\n");
  EXPECT_EQ(env.log(),
            "MySQL database 'appdb' last backup is too old: 2026-12-01 02:00:00 +0000 UTC\n"
            "MySQL database 'gone' last backup is too old: 2026-12-01 02:00:00 +0000 UTC\n"
            "MySQL database 'newdb' is missing backup (created: 2026-12-01 00:00:00 +0000 UTC)\n");

  platform::testing::FakeEnv failing;
  failing.root = env_.root;
  // This env sets no clock; the client exits 1, so judgment stops with a false verdict and only
  // the fetch error is logged.
  failing.run = [](const platform::Command&, platform::Capture) { return Exited("", 1); };
  r = offsitebackup::mysql::JudgeMysql(config_, failing);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(failing.log(),
            "Error fetching MySQL databases: failed to execute SHOW DATABASES: exit status 1\n");
  EXPECT_EQ(failing.out(), "");
}

}  // namespace
