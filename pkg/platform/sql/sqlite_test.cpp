/*
 * Tests the DB and Conn wrappers over SQLite, checking their results and their exact error kinds,
 * messages and codes. A fixture opens a DB on a new file in a temporary directory and creates
 * table kv. Each test then drives the DB through ExecContext, QueryRowContext(...).Scan, BeginTx
 * and Close. Other tests check that eight threads can read through one handle, that the handle
 * follows whatever database file sits at its path, and how UriEscapePath escapes a path. A
 * separate fixture checks one Conn running the same single-row query across changing arguments and
 * a schema change.
 */
#include "platform/sql/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/base/file.h"
#include "platform/testing/temp_dir.h"

namespace platform::sql {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is written as a URI, so SQLITE_OPEN_URI is needed for the query part mode=rwc to be
    // read as an open option; FULLMUTEX opens in serialized threading mode.
    db_ = DB::Open(
        "file:" + dir_ + "/t.db?mode=rwc",
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, 0);
    ASSERT_TRUE(db_->ExecContext("CREATE TABLE kv (k TEXT PRIMARY KEY, v INTEGER NOT NULL)"));
  }
  // Starts at -1 so that a failed query, which also records a nonfatal failure, never passes for
  // an empty table with count 0.
  int64_t count() {
    int64_t n = -1;
    EXPECT_TRUE(db_->QueryRowContext("SELECT count(*) FROM kv").Scan(n));
    return n;
  }

  platform::testing::TempDir tmp_{"sqlite_test"};
  // Members are initialized in declaration order, so this must stay below tmp_ or it would read a
  // TempDir not yet constructed.
  const std::string dir_ = tmp_.path();
  std::shared_ptr<DB> db_;
};

TEST_F(SqliteTest, ExecAndQueryRow) {
  const Value args[] = {std::string("a"), int64_t{5}};
  auto r = db_->ExecContext("INSERT INTO kv VALUES (?, ?)", args);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rows_affected, 1);
  std::string k;
  int64_t v = 0;
  const Value key[] = {std::string("a")};
  ASSERT_TRUE(db_->QueryRowContext("SELECT k, v FROM kv WHERE k = ?", key).Scan(k, v));
  EXPECT_EQ(k, "a");
  EXPECT_EQ(v, 5);

  // A missing row is an error of kind kNoRows carrying the shared kNoRowsMessage, and Scan leaves
  // its destinations as they were.
  const Value other[] = {std::string("zz")};
  auto none = db_->QueryRowContext("SELECT k FROM kv WHERE k = ?", other).Scan(k);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrorKind::kNoRows));
  EXPECT_EQ(none.error().message(), kNoRowsMessage);
  EXPECT_EQ(k, "a");  // untouched

  // A prepare error reaches the caller through Scan with SQLite's own message and no prefix.
  auto bad = db_->QueryRowContext("SELECT nope FROM kv").Scan(k);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no such column: nope");

  // Inserting key "a" again breaks the primary key; the code expected is the extended
  // SQLITE_CONSTRAINT_PRIMARYKEY, not plain SQLITE_CONSTRAINT.
  const Value dup[] = {std::string("a"), int64_t{1}};
  auto conflict = db_->ExecContext("INSERT INTO kv VALUES (?, ?)", dup);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code(), SQLITE_CONSTRAINT_PRIMARYKEY);  // extended codes on
}

TEST_F(SqliteTest, TransactionsCommitOrRollBack) {
  {
    auto tx = db_->BeginTx();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->ExecContext("INSERT INTO kv VALUES ('a', 1)"));
    ASSERT_TRUE((*tx)->Rollback());
  }
  EXPECT_EQ(count(), 0);
  {
    auto tx = db_->BeginTx();
    ASSERT_TRUE((*tx)->ExecContext("INSERT INTO kv VALUES ('a', 1)"));
    // Dropped without Commit: rolled back.
  }
  EXPECT_EQ(count(), 0);
  {
    auto tx = db_->BeginTx();
    ASSERT_TRUE((*tx)->ExecContext("INSERT INTO kv VALUES ('a', 1)"));
    ASSERT_TRUE((*tx)->ExecContext("INSERT INTO kv VALUES ('b', 2)"));
    ASSERT_TRUE((*tx)->Commit());
    // The transaction has already ended, so a second Commit must fail.
    EXPECT_FALSE((*tx)->Commit());
  }
  EXPECT_EQ(count(), 2);
}

// Concurrent readers (the exporter's scrapes) share the handle; with no busy time-out a
// writer on another connection could make them fail, so the rows are written first.
TEST_F(SqliteTest, ConcurrentReadersShareTheHandle) {
  for (int i = 0; i < 50; ++i) {
    const Value args[] = {std::string("k") + std::to_string(i), int64_t{i}};
    ASSERT_TRUE(db_->ExecContext("INSERT INTO kv VALUES (?, ?)", args));
  }
  // Atomic because all eight threads may increment it at once; 8 threads of 200 reads each allow
  // up to 1600 failures.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        int64_t n = 0;
        // A failed Scan and a wrong count each add one failure.
        if (!db_->QueryRowContext("SELECT count(*) FROM kv").Scan(n) || n != 50) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// The file under a long-lived handle may be emptied for a moment, or replaced by another
// file at the same path; every statement after that must see the file that is there now.
TEST_F(SqliteTest, FollowsTheFileAtThePath) {
  ASSERT_TRUE(db_->ExecContext("INSERT INTO kv VALUES ('a', 1)"));
  ASSERT_EQ(count(), 1);
  const std::string path = dir_ + "/t.db";
  // The bytes of the one-row database, written back later by the restore and rename steps.
  auto saved = platform::ReadFile(path);
  ASSERT_TRUE(saved);

  // Each step changes the file on disk, then the same count query is checked against want.
  struct Step {
    const char* what;
    std::function<void()> change;
    int64_t want;  // -1: the statement fails
  } steps[] = {
      {"emptied in place", [&] { ASSERT_TRUE(platform::WriteFile(path, "", 0644)); }, -1},
      {"restored in place", [&] { ASSERT_TRUE(platform::WriteFile(path, *saved, 0644)); }, 1},
      {"replaced by a new file",
       [&] {
         // Unlinking first makes the new database a different file at the same path, holding 3
         // rows.
         ASSERT_EQ(::unlink(path.c_str()), 0);
         sqlite3* other = nullptr;
         ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(other,
                                "CREATE TABLE kv (k TEXT PRIMARY KEY, v INTEGER NOT NULL);"
                                "INSERT INTO kv VALUES ('x', 1), ('y', 2), ('z', 3)",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(other);
       },
       3},
      {"renamed over",
       [&] {
         // Written beside the path and renamed over it, so the saved one-row database replaces the
         // file in a single step.
         ASSERT_TRUE(platform::WriteFile(path + ".new", *saved, 0644));
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
       },
       1},
  };
  // Steps run in order and each starts from the state the previous one left.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Several times, so that every pooled connection is used.
    for (int i = 0; i < 3; ++i) {
      int64_t n = -1;
      auto s = db_->QueryRowContext("SELECT count(*) FROM kv").Scan(n);
      // The emptied file reads as a database with no tables, so the expected error names the
      // missing table.
      if (step.want < 0) {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), "no such table: kv");
      } else {
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(n, step.want);
      }
    }
  }
}

TEST_F(SqliteTest, ClosedHandleFails) {
  ASSERT_TRUE(db_->Close());
  int64_t n = 0;
  auto s = db_->QueryRowContext("SELECT 1").Scan(n);
  ASSERT_FALSE(s);
  // Calls after Close fail with the wrapper's own "sql:" message instead of reaching SQLite.
  EXPECT_EQ(s.error().message(), "sql: database is closed");
}

TEST(UriEscapePathTest, EscapesWhatEndsAUriPath) {
  // "?", "#" and "%" become %3F, %23 and %25; "%" is escaped too, so an existing percent sign is
  // not taken as the start of an escape.
  EXPECT_EQ(UriEscapePath("/data/a?b#c%d.db"), "/data/a%3Fb%23c%25d.db");
  EXPECT_EQ(UriEscapePath("/plain/path.db"), "/plain/path.db");
}

}  // namespace
}  // namespace platform::sql

namespace {

using platform::sql::Conn;
using platform::sql::Value;

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A plain file path without SQLITE_OPEN_URI, unlike the DB fixture's URI.
    auto c = Conn::Open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0);
    ASSERT_TRUE(c);
    conn_ = std::move(*c);
    ASSERT_TRUE(
        conn_->ExecScript("CREATE TABLE t (k TEXT, v INTEGER); "
                          "INSERT INTO t VALUES ('a', 1), ('b', 2)"));
  }
  // Closes the connection before the fixture's members, tmp_ among them, are destroyed.
  void TearDown() override { conn_.reset(); }
  platform::testing::TempDir tmp_{"sqlite"};
  const std::string path_ = tmp_.File("t.db");
  std::unique_ptr<Conn> conn_;
};

// Single-row queries keep their statement prepared: repeated runs with other arguments,
// a failed bind, and a schema change in between all give the right rows, and a finished
// query leaves no lock behind.
TEST_F(ConnTest, RepeatedSingleRowQueries) {
  // The first line is an SQL comment, which SQLite ignores.
  const std::string q = "-- name: Get :one\nSELECT v FROM t WHERE k = ?";
  // "a" runs twice with "b" between, so a kept statement must be rebound on every run.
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
  // With one placeholder and no arguments, the wrapper rejects the call with its own count
  // message.
  auto wrong = conn_->QueryRowContext(q, {});
  EXPECT_EQ(wrong.Scan(v).error().message(), "sql: expected 1 arguments, got 0");

  // BEGIN EXCLUSIVE on this second connection succeeds only if conn_ holds no lock from the
  // queries above.
  auto other = Conn::Open(path_, SQLITE_OPEN_READWRITE, 0);
  ASSERT_TRUE(other);
  ASSERT_TRUE(
      (*other)->ExecScript("BEGIN EXCLUSIVE; DROP TABLE t; CREATE TABLE t (k TEXT, v INTEGER); "
                           "INSERT INTO t VALUES ('a', 10); COMMIT"));
  const Value a[] = {std::string("a")};
  // The drop and re-create changed the schema under the kept statement; the new table's row gives
  // 10.
  ASSERT_TRUE(conn_->QueryRowContext(q, a).Scan(v));
  EXPECT_EQ(v, 10);
}

}  // namespace
