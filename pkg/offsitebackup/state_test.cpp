/*
 * Tests SaveState and TouchState against a temporary state database, reading offsite_backups back
 * to see which rows were appended and which stamps moved. The fixture's fake clock sits just under
 * a second past kNow, so every stamp equal to kNow shows that the fraction of a second is dropped.
 * Rows put in through insert() let a test choose created_at independently of id, which is how the
 * choice of the newest row gets tested.
 */
#include "offsitebackup/state.h"

#include <gtest/gtest.h>

#include "platform/testing/fake_env.h"
#include "quarl/database.h"
#include "quarl/testing/temp_state_database.h"

namespace {

using repository::OffsiteBackup;

// The clock of every test, in Unix seconds.
constexpr int64_t kNow = 1800000000;

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(state_.status());
    dir_ = state_.dir();
    db_ = state_.db();
    // 999999999 ns is one nanosecond short of a whole second, so a stored kNow rather than kNow +
    // 1 shows truncation, not rounding.
    env_.now = [] { return platform::time::Unix(kNow, 999999999); };
  }

  // Every row of one type in id order, so tests can index rows by insertion position.
  std::vector<OffsiteBackup> rows(const std::string& type) {
    auto r = db_->QueryContext(
        "SELECT id, type, status, created_at, last_checked_at FROM offsite_backups WHERE type = ? "
        "ORDER BY id",
        std::vector<platform::sql::Value>{type});
    EXPECT_TRUE(r);
    std::vector<OffsiteBackup> out;
    for (const auto& row : r->rows) {
      out.push_back({std::get<int64_t>(row[0]), std::get<std::string>(row[1]),
                     std::get<int64_t>(row[2]), std::get<int64_t>(row[3]),
                     std::get<int64_t>(row[4])});
    }
    return out;
  }
  // Writes a row with chosen stamps around SaveState, for histories such as a newest row by
  // created_at that is not the newest by id.
  void insert(const std::string& type, int64_t status, int64_t created, int64_t checked) {
    ASSERT_TRUE(repository::New(*db_).InsertOffsiteBackup(type, status, created, checked));
  }

  quarl::testing::TempStateDatabase state_;
  std::string dir_;
  quarl::StateDB db_;
  platform::testing::FakeEnv env_;
};

TEST_F(StateTest, FirstOutcomeAppendsARow) {
  ASSERT_TRUE(offsitebackup::SaveState(*db_, 1, "filesystem", env_));
  auto got = rows("filesystem");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, 1);
  EXPECT_EQ(got[0].Status, 1);
  EXPECT_EQ(got[0].CreatedAt, kNow);
  EXPECT_EQ(got[0].LastCheckedAt, kNow);
  // Rows of one type never show up under another.
  EXPECT_TRUE(rows("mysql").empty());
}

TEST_F(StateTest, SuccessiveOutcomesKeepOneRowPerRun) {
  // Equal outcomes in a row collapse: 1,1 | 0,0 | 1 gives three rows, the repeats only moving
  // last_checked_at of their run's row.
  for (int64_t status : {1, 1, 0, 0, 1})
    ASSERT_TRUE(offsitebackup::SaveState(*db_, status, "mysql", env_));
  auto got = rows("mysql");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Status, 1);
  EXPECT_EQ(got[1].Status, 0);
  EXPECT_EQ(got[2].Status, 1);
}

TEST_F(StateTest, SameOutcomeOnlyMovesTheNewestRow) {
  insert("filesystem", 1, 100, 150);  // older run
  insert("filesystem", 0, 300, 350);  // newest by created_at, though not by id
  insert("filesystem", 1, 200, 250);
  insert("mysql", 0, 900, 900);
  // Status 0 matches the row created at 300, so that row is touched even though a later id exists;
  // the other filesystem rows and the mysql row keep their stamps.
  ASSERT_TRUE(offsitebackup::SaveState(*db_, 0, "filesystem", env_));
  auto got = rows("filesystem");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].LastCheckedAt, 150);
  EXPECT_EQ(got[1].CreatedAt, 300);
  EXPECT_EQ(got[1].LastCheckedAt, kNow);
  EXPECT_EQ(got[2].LastCheckedAt, 250);
  EXPECT_EQ(rows("mysql")[0].LastCheckedAt, 900);

  // A different outcome appends; the older rows keep their stamps.
  ASSERT_TRUE(offsitebackup::SaveState(*db_, 1, "filesystem", env_));
  got = rows("filesystem");
  // The comparison is with the newest row by created_at (status 0), not the last by id (status 1),
  // so status 1 appends a fourth row here.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].Status, 1);
  EXPECT_EQ(got[1].Status, 0);
}

TEST_F(StateTest, TouchMovesOnlyLastCheckedAt) {
  // Touching a type with no rows succeeds and creates nothing.
  ASSERT_TRUE(offsitebackup::TouchState(*db_, "filesystem", env_));
  EXPECT_TRUE(rows("filesystem").empty());

  insert("filesystem", 0, 100, 100);
  ASSERT_TRUE(offsitebackup::TouchState(*db_, "filesystem", env_));
  auto got = rows("filesystem");
  ASSERT_EQ(got.size(), 1u);
  // Status and created_at survive; only last_checked_at moves to the clock.
  EXPECT_EQ(got[0].Status, 0);
  EXPECT_EQ(got[0].CreatedAt, 100);
  EXPECT_EQ(got[0].LastCheckedAt, kNow);
}

TEST_F(StateTest, TypeIsStoredAsGivenAndStatusIsChecked) {
  // Type matching is case-sensitive: "Filesystem" gets its own row and "filesystem" stays empty.
  ASSERT_TRUE(offsitebackup::SaveState(*db_, 1, "Filesystem", env_));
  EXPECT_TRUE(rows("filesystem").empty());
  EXPECT_EQ(rows("Filesystem").size(), 1u);
  // Status 2 is turned down by the table's CHECK constraint, and the database's message comes back
  // through SaveState unchanged.
  auto s = offsitebackup::SaveState(*db_, 2, "mysql", env_);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("CHECK constraint failed"), std::string::npos)
      << s.error().message();
}

TEST_F(StateTest, FailingReadWritesNothing) {
  // Without the table the read fails, so neither SaveState nor TouchState reaches its write.
  ASSERT_TRUE(db_->ExecContext("DROP TABLE offsite_backups"));
  auto s = offsitebackup::SaveState(*db_, 1, "mysql", env_);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("no such table"), std::string::npos);
  EXPECT_FALSE(offsitebackup::TouchState(*db_, "mysql", env_));
}

TEST_F(StateTest, LockedDatabaseFailsAtOnce) {
  // A transaction that has written holds the database's write lock until it ends.
  auto tx = db_->BeginTx();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(
      (*tx)->ExecContext("INSERT INTO offsite_backups (type, status, created_at, last_checked_at) "
                         "VALUES ('x', 1, 1, 1)"));
  // SaveState goes through *db_, not the transaction, so it meets that lock; kBusy must be
  // somewhere in the error's cause chain.
  auto s = offsitebackup::SaveState(*db_, 1, "mysql", env_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(platform::ErrorKind::kBusy)) << s.error().message();
  // Rolling back releases the lock and drops the 'x' row before teardown.
  ASSERT_TRUE((*tx)->Rollback());
}

}  // namespace
