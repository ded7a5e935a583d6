/*
 * Tests OffsiteBackupCollector against a temporary state database, with a fake clock set at kNow.
 * They cover defaults for types without rows, the choice of the latest row by created_at and the
 * rounding of SecondsSinceChecked. They also cover a failure of one type through an unreadable row
 * or a locked database, a stored status other than 1, an empty type list and the three
 * descriptors.
 */
#include "collector/offsite_backup_collector.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "collector/testing_internal.h"
#include "platform/testing/fake_env.h"
#include "platform/time/time.h"
#include "quarl/database.h"
#include "quarl/testing/temp_state_database.h"

namespace {

using collector::Samples;
using Sample = std::vector<std::pair<std::string, double>>;
using namespace std::chrono;

constexpr int64_t kNow = 1'800'000'000;  // the test's "now", in Unix seconds

class OffsiteBackupCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(state_.status());
    db_ = state_.db();
  }

  // Inserts through the collector's own handle, with bound parameters.
  void insert(const std::string& type, int64_t status, int64_t created, int64_t checked) {
    const platform::sql::Value args[] = {type, status, created, checked};
    ASSERT_TRUE(
        db_->ExecContext("INSERT INTO offsite_backups (type, status, created_at, "
                         "last_checked_at) VALUES (?, ?, ?, ?)",
                         args));
  }

  // Runs statements on a connection of its own, outside the handle's pool.
  void rawExec(const std::string& sql) {
    // A raw connection lets a test store what the typed insert cannot, such as text in an integer
    // column or a status the table's check would refuse.
    auto conn = platform::sql::Conn::Open(state_.path(), SQLITE_OPEN_READWRITE, 0);
    ASSERT_TRUE(conn);
    auto s = (*conn)->ExecScript(sql);
    ASSERT_TRUE(s) << s.error().message();
  }

  // Collects at kNow plus `offset`, returning the samples and the log text.
  std::pair<Sample, std::string> collect(std::vector<std::string> types = {"filesystem", "mysql"},
                                         nanoseconds offset = {}) {
    platform::testing::FakeEnv env;
    // Every call to env.Now() in the scrape returns kNow plus offset.
    env.now = [offset] { return platform::time::Add(platform::time::Unix(kNow), offset); };
    // A fresh collector and environment per call, so the log returned holds this scrape's lines
    // only.
    collector::OffsiteBackupCollector col(env, db_, std::move(types));
    platform::metrics::MetricSink out;
    col.Collect(out);
    return {Samples(out), env.log()};
  }

  quarl::testing::TempStateDatabase state_;
  quarl::StateDB db_;
};

TEST_F(OffsiteBackupCollectorTest, EmptyTable) {
  auto [samples, log] = collect();
  EXPECT_EQ(samples, (Sample{{"offsite_backup_status{type=\"filesystem\"}", 0},
                             {"offsite_backup_last_checked{type=\"filesystem\"}", -1},
                             {"offsite_backup_status{type=\"mysql\"}", 0},
                             {"offsite_backup_last_checked{type=\"mysql\"}", -1},
                             {"offsite_backup_scrape_success", 1}}));
  EXPECT_EQ(log, "");
}

TEST_F(OffsiteBackupCollectorTest, LatestRowByCreatedAt) {
  // filesystem: the newest row (by created_at) says 1, checked 90.5 s before now.
  insert("filesystem", 0, kNow - 5000, kNow - 10);
  // The newest filesystem row was checked at kNow - 91. At kNow + 0.5 s that is 91.5 s, which
  // floors to 91.
  insert("filesystem", 1, kNow - 4000, kNow - 91);
  // mysql: an older row with status 1 and a later check does not count.
  insert("mysql", 1, kNow - 100, kNow - 1);
  // The newest mysql row has status 0 and was checked at kNow - 40, giving 40.5 s, which floors to
  // 40.
  insert("mysql", 0, kNow - 50, kNow - 40);
  auto [samples, log] = collect({"filesystem", "mysql"}, milliseconds(500));
  EXPECT_EQ(samples, (Sample{{"offsite_backup_status{type=\"filesystem\"}", 1},
                             {"offsite_backup_last_checked{type=\"filesystem\"}", 91},
                             {"offsite_backup_status{type=\"mysql\"}", 0},
                             {"offsite_backup_last_checked{type=\"mysql\"}", 40},
                             {"offsite_backup_scrape_success", 1}}));
  EXPECT_EQ(log, "");
}

TEST(SecondsSinceCheckedTest, Table) {
  // Builds a time from fractional Unix seconds, so a case can put now half a second past a whole
  // second.
  auto at = [](double s) {
    return platform::time::Add(platform::time::Unix(0),
                               duration_cast<nanoseconds>(duration<double>(s)));
  };
  struct Case {
    int64_t checked;
    double now;
    double want;
  } cases[] = {
      {kNow - 90, kNow + 0.5, 90},  // 90.5 s ago
      {kNow, kNow, 0},
      {kNow + 1, kNow + 0.5, -1},  // 0.5 s ahead
      {kNow + 3, kNow + 0.8, -3},  // 2.2 s ahead
      {0, kNow, -1},
      {-5, kNow, -1},
      {1, kNow, kNow - 1},
      {std::numeric_limits<int64_t>::max(), kNow, -9223372037},  // saturated at the int64 limit
  };
  // For the int64 maximum the difference saturates at -9223372036854775808 ns. That splits into
  // -9223372036 s and -0.854775808 s, which floors to -9223372037.
  for (const auto& c : cases) {
    EXPECT_EQ(collector::SecondsSinceChecked(c.checked, at(c.now)), c.want) << c.checked;
  }
}

TEST_F(OffsiteBackupCollectorTest, FailedQueryForOneType) {
  // The filesystem query still succeeds and exports its real values beside the failing mysql one.
  insert("filesystem", 1, kNow - 10, kNow - 10);
  // A row that cannot be read back makes the query for "mysql" fail, and only that one.
  rawExec(
      "INSERT INTO offsite_backups (type, status, created_at, last_checked_at) "
      "VALUES ('mysql', 1, 5, 'never')");
  auto [samples, log] = collect();
  EXPECT_EQ(samples, (Sample{{"offsite_backup_status{type=\"filesystem\"}", 1},
                             {"offsite_backup_last_checked{type=\"filesystem\"}", 10},
                             {"offsite_backup_status{type=\"mysql\"}", 0},
                             {"offsite_backup_last_checked{type=\"mysql\"}", -1},
                             {"offsite_backup_scrape_success", 0}}));
  EXPECT_EQ(log,
            "offsite_backup_collector: error fetching state for mysql: sql: Scan error: "
            "converting text never to int64\n");
}

TEST_F(OffsiteBackupCollectorTest, StoredStatusOtherThanOne) {
  rawExec(
      "PRAGMA ignore_check_constraints = ON; "
      "INSERT INTO offsite_backups (type, status, created_at, last_checked_at) "
      "VALUES ('filesystem', 2, 5, 0)");
  auto [samples, log] = collect({"filesystem"});
  EXPECT_EQ(samples, (Sample{{"offsite_backup_status{type=\"filesystem\"}", 0},
                             {"offsite_backup_last_checked{type=\"filesystem\"}", -1},
                             {"offsite_backup_scrape_success", 1}}));
  EXPECT_EQ(log, "");
}

TEST_F(OffsiteBackupCollectorTest, LockedDatabase) {
  // An exclusive transaction in DELETE journal mode blocks other readers, so the query for each of
  // the two types fails and logs one line.
  auto holder = platform::sql::Conn::Open(state_.path(), SQLITE_OPEN_READWRITE, 0);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(
      (*holder)->ExecScript("PRAGMA journal_mode = DELETE; BEGIN EXCLUSIVE; "
                            "INSERT INTO offsite_backups (type, status, created_at, "
                            "last_checked_at) VALUES ('mysql', 1, 1, 1)"));
  auto [samples, log] = collect();
  // Any failed type sets scrape success to 0.
  EXPECT_EQ(samples.back(), (std::pair<std::string, double>{"offsite_backup_scrape_success", 0}));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(
      log.find("offsite_backup_collector: error fetching state for filesystem: database is locked"),
      std::string::npos)
      << log;
}

TEST_F(OffsiteBackupCollectorTest, EmptyTypeList) {
  // With no types only the scrape-success gauge is exported, and it is 1 because nothing failed.
  auto [samples, log] = collect({});
  EXPECT_EQ(samples, (Sample{{"offsite_backup_scrape_success", 1}}));
}

TEST(OffsiteBackupDescribeTest, Descriptors) {
  platform::testing::FakeEnv env;
  // Describe uses only the descriptors, so a null database handle is enough here.
  collector::OffsiteBackupCollector col(env, nullptr, {});
  platform::metrics::DescSink d;
  col.Describe(d);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0]->fq_name(), "offsite_backup_status");
  EXPECT_EQ(d[0]->help(), "Status of the latest offsite backup (1=OK, 0=Not OK)");
  EXPECT_EQ(d[0]->variable_labels(), std::vector<std::string>{"type"});
  EXPECT_EQ(d[1]->fq_name(), "offsite_backup_last_checked");
  EXPECT_EQ(d[1]->help(), "Time in seconds since the offsite backup has been checked");
  EXPECT_EQ(d[1]->variable_labels(), std::vector<std::string>{"type"});
  EXPECT_EQ(d[2]->fq_name(), "offsite_backup_scrape_success");
  EXPECT_EQ(d[2]->help(),
            "Whether the scrape succeeded for all backup types (1=success, 0=partial/failed)");
  EXPECT_TRUE(d[2]->variable_labels().empty());
}

}  // namespace
