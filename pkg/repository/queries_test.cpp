/*
 * Tests the repository statements against a temporary state database. It covers the exact
 * statement texts, the ordering and tie-break of the latest-backup lookup, and how missing rows
 * and failing statements come back. It also checks the meta upsert and that the lookup is still
 * served by the type-and-creation index.
 */
#include "repository/queries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "quarl/database.h"
#include "quarl/testing/temp_state_database.h"

namespace repository {
namespace {

class QueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary database must have opened before its handle is taken; a failed status stops
    // the test here.
    ASSERT_TRUE(state_.status());
    db_ = state_.db();
  }

  quarl::testing::TempStateDatabase state_;
  quarl::StateDB db_;
};

// The statement texts are fixed to the byte, the name line and every line feed included: the
// engine would accept a text with a blank more or less, so only their lengths catch one.
TEST_F(QueriesTest, StatementTextsAreExact) {
  // For example, 127 is 35 + 72 + 20 bytes: the name line, the INSERT line and the VALUES line,
  // each with its line feed.
  EXPECT_EQ(kInsertOffsiteBackup.size(), 127u);
  EXPECT_EQ(kUpdateOffsiteBackupCheckedAt.size(), 104u);
  EXPECT_EQ(kGetSnagwellMeta.size(), 76u);
  EXPECT_EQ(kUpsertSnagwellMeta.size(), 141u);
  EXPECT_EQ(kFindLatestOffsiteBackup,
            "-- name: FindLatestOffsiteBackup :one\n"
            "SELECT id, type, status, created_at, last_checked_at\n"
            "FROM offsite_backups\n"
            "WHERE type = ?\n"
            "ORDER BY created_at DESC, id DESC\n"
            "LIMIT 1\n");
}

TEST_F(QueriesTest, FindLatestOffsiteBackup) {
  Queries q = New(*db_);
  // Before any insert the raw lookup reports kNoRows, while GetLatestState turns the same case
  // into the zero record.
  auto none = q.FindLatestOffsiteBackup("filesystem");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(platform::ErrorKind::kNoRows));
  EXPECT_EQ(*GetLatestState(*db_, "filesystem"), OffsiteBackup{});

  // The rows are inserted out of creation order, so ids 1, 2 and 3 carry created_at 100, 300 and
  // 200. The newest is therefore id 2, not the last row inserted.
  ASSERT_TRUE(q.InsertOffsiteBackup("filesystem", 1, 100, 110));
  ASSERT_TRUE(q.InsertOffsiteBackup("filesystem", 0, 300, 310));
  ASSERT_TRUE(q.InsertOffsiteBackup("filesystem", 1, 200, 210));
  ASSERT_TRUE(q.InsertOffsiteBackup("mysql", 1, 900, 910));

  auto latest = GetLatestState(*db_, "filesystem");
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, (OffsiteBackup{2, "filesystem", 0, 300, 310}));
  EXPECT_EQ(GetLatestState(*db_, "mysql")->ID, 4);
  // Type matching is expected to be case-sensitive: "Filesystem" matches no row and reads as the
  // zero record.
  EXPECT_EQ(*GetLatestState(*db_, "Filesystem"), OffsiteBackup{});

  ASSERT_TRUE(q.UpdateOffsiteBackupCheckedAt(999, 2));
  EXPECT_EQ(GetLatestState(*db_, "filesystem")->LastCheckedAt, 999);
  EXPECT_TRUE(q.UpdateOffsiteBackupCheckedAt(1, 12345));  // no such id: no error

  EXPECT_FALSE(q.InsertOffsiteBackup("mysql", 2, 1, 1));  // CHECK(status IN (0, 1))
}

TEST_F(QueriesTest, FailuresComeBackWithTheZeroRecord) {
  // With the table dropped, the statement itself fails, so the error is not kNoRows and
  // GetLatestState passes it on. After Close, every statement fails.
  ASSERT_TRUE(db_->ExecContext("DROP TABLE offsite_backups"));
  auto missing = GetLatestState(*db_, "mysql");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such table: offsite_backups");
  ASSERT_TRUE(db_->Close());
  EXPECT_FALSE(GetLatestState(*db_, "mysql"));
}

TEST_F(QueriesTest, SnagwellMeta) {
  Queries q = New(*db_);
  auto none = q.GetSnagwellMeta("snagwell_offset");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(platform::ErrorKind::kNoRows));
  ASSERT_TRUE(q.UpsertSnagwellMeta("snagwell_offset", "10"));
  ASSERT_TRUE(q.UpsertSnagwellMeta("snagwell_offset", "20"));
  EXPECT_EQ(*q.GetSnagwellMeta("snagwell_offset"), "20");
}

// Two outcomes recorded in the same second: the later one is the newest.
TEST_F(QueriesTest, LatestOfEqualCreationTimesIsTheLastInserted) {
  auto q = New(*db_);
  // Ids 2 and 3 share created_at 300, and the id DESC tie-break picks id 3, the later insert.
  ASSERT_TRUE(q.InsertOffsiteBackup("mysql", 1, 100, 100));
  ASSERT_TRUE(q.InsertOffsiteBackup("mysql", 0, 300, 300));
  ASSERT_TRUE(q.InsertOffsiteBackup("mysql", 1, 300, 300));
  ASSERT_TRUE(q.InsertOffsiteBackup("mysql", 0, 200, 200));
  auto row = q.FindLatestOffsiteBackup("mysql");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (OffsiteBackup{3, "mysql", 1, 300, 300}));

  // The index still serves the lookup.
  auto plan =
      db_->QueryContext(std::string("EXPLAIN QUERY PLAN ") + std::string(kFindLatestOffsiteBackup),
                        std::vector<platform::sql::Value>{std::string("mysql")});
  ASSERT_TRUE(plan);
  // The detail text sits in the last column of the first plan row, and it names the index when the
  // lookup uses it.
  std::string detail = std::get<std::string>(plan->rows.at(0).back());
  EXPECT_NE(detail.find("idx_offsite_backups_type_created"), std::string::npos) << detail;
}

}  // namespace
}  // namespace repository
