#include "repository/queries.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "quarl/database.h"

namespace {

class QueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/queries_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string path = dir_ + "/state.db";
    ASSERT_TRUE(quarl::MigrateDatabase(path, quarl::migrationFiles));
    db_ = quarl::OpenStateHandle(path);
  }
  void TearDown() override {
    (void)db_->Close();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  quarl::StateDB db_;
};

TEST_F(QueriesTest, LatestOfEqualCreationTimesIsTheLastInserted) {
  auto q = repository::New(*db_);
  ASSERT_TRUE(q.InsertOffsiteBackup("mysql", 1, 100, 100));
  ASSERT_TRUE(q.InsertOffsiteBackup("mysql", 0, 300, 300));
  ASSERT_TRUE(q.InsertOffsiteBackup("mysql", 1, 300, 300));
  ASSERT_TRUE(q.InsertOffsiteBackup("mysql", 0, 200, 200));
  auto row = q.FindLatestOffsiteBackup("mysql");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (repository::OffsiteBackup{3, "mysql", 1, 300, 300}));

  // The index still serves the lookup.
  auto plan = db_->QueryContext(
      std::string("EXPLAIN QUERY PLAN ") + std::string(repository::kFindLatestOffsiteBackup),
      std::vector<platform::sql::Value>{std::string("mysql")});
  ASSERT_TRUE(plan);
  std::string detail = std::get<std::string>(plan->rows.at(0).back());
  EXPECT_NE(detail.find("idx_offsite_backups_type_created"), std::string::npos) << detail;
}

}  // namespace
