/*
 * Tests one Conn on a database file in a fresh temporary directory, where SetUp creates table t
 * with two rows. The same single-row query runs with changing keys, a missing key and a missing
 * argument. A second connection then changes the schema, and the first connection must read the
 * new row.
 */
#include "platform/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

namespace {

using platform::sql::Conn;
using platform::sql::Value;

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sqlite.XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside tmpl's own buffer, so tmpl.data() is passed and the
    // result names the new directory.
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ + "/t.db";
    auto c = Conn::Open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0);
    ASSERT_TRUE(c);
    conn_ = std::move(*c);
    ASSERT_TRUE(conn_->ExecScript("CREATE TABLE t (k TEXT, v INTEGER); "
                                  "INSERT INTO t VALUES ('a', 1), ('b', 2)"));
  }
  // The connection closes before its directory is removed.
  void TearDown() override {
    conn_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_, path_;
  std::unique_ptr<Conn> conn_;
};

// Single-row queries keep their statement prepared: repeated runs with other arguments,
// a failed bind, and a schema change in between all give the right rows, and a finished
// query leaves no lock behind.
TEST_F(ConnTest, RepeatedSingleRowQueries) {
  const std::string q = "-- name: Get :one\nSELECT v FROM t WHERE k = ?";
  for (auto [key, want] : {std::pair{"a", 1}, {"b", 2}, {"a", 1}}) {
    const Value args[] = {std::string(key)};
    int64_t v = 0;
    ASSERT_TRUE(conn_->QueryRowContext(q, args).Scan(v));
    EXPECT_EQ(v, want);
  }
  const Value none[] = {std::string("zzz")};
  int64_t v = 0;
  auto missing = conn_->QueryRowContext(q, none).Scan(v);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(platform::ErrorKind::kNoRows));
  auto wrong = conn_->QueryRowContext(q, {});
  EXPECT_EQ(wrong.Scan(v).error().message(), "sql: expected 1 arguments, got 0");

  auto other = Conn::Open(path_, SQLITE_OPEN_READWRITE, 0);
  ASSERT_TRUE(other);
  // EXCLUSIVE needs conn_ to hold no lock, and DROP then CREATE changes the schema under conn_'s
  // kept statement.
  ASSERT_TRUE((*other)->ExecScript("BEGIN EXCLUSIVE; DROP TABLE t; CREATE TABLE t (k TEXT, v INTEGER); "
                                   "INSERT INTO t VALUES ('a', 10); COMMIT"));
  const Value a[] = {std::string("a")};
  ASSERT_TRUE(conn_->QueryRowContext(q, a).Scan(v));
  EXPECT_EQ(v, 10);
}

}  // namespace
