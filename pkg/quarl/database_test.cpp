/*
 * Drives the migration step and the state handle against real database files in a fresh temporary
 * folder, with the schema dump's sqlite3 call answered by a fake environment. The fixture makes
 * that folder's "work" subfolder the working directory, so each test's ./db/schema.sql is its own,
 * and it reads results back through plain connections opened beside the code under test. The tests
 * cover a first start, later starts, partial and foreign bookkeeping, per-migration rollback, dump
 * failures, errors raised before any migration runs, special characters in paths, lock waiting,
 * the parsing of migration markers, and the embedded migration bytes.
 */
#include "quarl/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/base/file.h"
#include "platform/testing/fake_env.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/testdata.h"
#include "quarl/testing/temp_state_database.h"

namespace quarl {
namespace {

namespace fs = std::filesystem;
using platform::sql::Conn;

// A missing or unreadable file reads as "", so a test can compare a dump that was never written
// against an expected text, or check its prefix, without a separate existence check.
std::string readText(const std::string& path) { return platform::ReadFile(path).value_or(""); }

// Each test works in a fresh folder that is also the working directory (for ./db/schema.sql).
// The schema dump's sqlite3 answers with the recorded output of the real tool.
class DatabaseTest : public ::testing::Test {
 protected:
  // FakeMigrationWorld must run before any test calls the step, or env_.run would not answer the
  // sqlite3 dump; the old working directory is saved first so TearDown can return to it.
  void SetUp() override {
    testing::FakeMigrationWorld(env_, dir_);
    old_cwd_ = fs::current_path();
    fs::create_directories(dir_ + "/work");
    ASSERT_EQ(chdir((dir_ + "/work").c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(old_cwd_.c_str()), 0); }

  // Opens an existing file only, with no create flag, so reading back through it cannot make a
  // database appear where the step made none.
  std::unique_ptr<Conn> plain(const std::string& path) {
    return std::move(*Conn::Open(path, SQLITE_OPEN_READWRITE, 0));
  }

  // Same as plain but may create the file; used to build a database by hand before the step runs.
  std::unique_ptr<Conn> plain_rwc(const std::string& path) {
    return std::move(*Conn::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0));
  }

  // A database holding offsite_backups but no bookkeeping table.
  bool plain_create(const std::string& path) {
    return plain_rwc(path)
        ->ExecScript("CREATE TABLE offsite_backups (id INTEGER PRIMARY KEY)")
        .has_value();
  }

  // Rows come back sorted by version, so callers can compare against a fixed ordered vector such
  // as bothVersions().
  std::vector<std::string> versions(const std::string& path) {
    std::vector<std::string> out;
    auto rows = plain(path)->QueryContext("select version from schema_migrations order by version");
    for (auto& r : rows->rows) out.push_back(std::get<std::string>(r[0]));
    return out;
  }

  // tmp_ is declared before dir_, and members are initialized in declaration order, so tmp_.path()
  // already exists when dir_ copies it.
  platform::testing::TempDir tmp_{"quarl_db_test"};
  const std::string dir_ = tmp_.path();
  std::string old_cwd_;
  platform::testing::FakeEnv env_;
};

// The version prefixes of the two built-in migration file names that MigrationFilesTest checks, in
// sorted order.
std::vector<std::string> bothVersions() { return {"20251014083208", "20260915120000"}; }

TEST_F(DatabaseTest, FirstStartCreatesEverythingAndDumps) {
  // A zero umask while the step runs makes the directory mode check below exact; the old mask is
  // put back before the later checks, which mask their expected modes with it.
  mode_t old = umask(0);
  Config config;
  config.DBPath = dir_ + "/data/var/statefiles/quorvane.db";
  auto db = GetStateConnection(config, env_);
  umask(old);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(fs::status(dir_ + "/data/var/statefiles").permissions(), fs::perms(0775));
  EXPECT_EQ(versions(config.DBPath), bothVersions());

  // The expected dump is the recorded sqlite3 output followed by one INSERT listing every applied
  // version, one per line, the last one ending in ";".
  std::string want = platform::testing::Testdata("quarl", "sqlite3-schema-nosys.sql") +
                     "-- quarl schema migrations\n"
                     "INSERT INTO \"schema_migrations\" (version) VALUES\n"
                     "  ('20251014083208'),\n"
                     "  ('20260915120000');\n";
  EXPECT_EQ(readText("db/schema.sql"), want);
  struct stat st {};
  ASSERT_EQ(stat("db/schema.sql", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~old);
  ASSERT_EQ(stat("db", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~old);

  // The handle works and sees the schema.
  auto r = (*db)->ExecContext("INSERT INTO snagwell_meta (key, value) VALUES ('k', 'v')");
  EXPECT_TRUE(r) << r.error().message();
}

// A second run over a migrated database must apply nothing, which the surviving row proves, yet
// still replace a stale dump with a fresh one.
TEST_F(DatabaseTest, LaterStartRunsNoMigrationAndRewritesDump) {
  std::string path = dir_ + "/q.db";
  ASSERT_TRUE(MigrateDatabase(path, migrationFiles, env_));
  ASSERT_TRUE(
      plain(path)->ExecContext("INSERT INTO offsite_backups (type, status, created_at, "
                               "last_checked_at) VALUES ('mysql',1,1,1)"));
  { std::ofstream("db/schema.sql") << "stale"; }
  ASSERT_TRUE(MigrateDatabase(path, migrationFiles, env_));
  auto rows = plain(path)->QueryContext("SELECT count(*) FROM offsite_backups");
  EXPECT_EQ(std::get<int64_t>(rows->rows[0][0]), 1);
  EXPECT_TRUE(
      readText("db/schema.sql").starts_with("CREATE TABLE IF NOT EXISTS \"schema_migrations\""));
}

// With offsite_backups present but no version rows, the first migration's CREATE TABLE fails.
// versions() still succeeds afterwards, so the bookkeeping table exists even though it stays
// empty, and no dump is written after the failure.
TEST_F(DatabaseTest, TableWithoutVersionRowFails) {
  std::string path = dir_ + "/q.db";
  ASSERT_TRUE(plain_create(path));
  auto s = MigrateDatabase(path, migrationFiles, env_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "apply migrations: table offsite_backups already exists");
  EXPECT_TRUE(versions(path).empty());
  EXPECT_FALSE(fs::exists("db/schema.sql"));
}

// Only the first version is recorded while snagwell_meta already exists; the step must still apply
// and record the second migration over it.
TEST_F(DatabaseTest, SnagwellTableWithoutVersionRowIsRecorded) {
  std::string path = dir_ + "/q.db";
  {
    auto c = plain_rwc(path);
    ASSERT_TRUE(c->ExecScript(
        "create table schema_migrations (version varchar(128) primary key);"
        "insert into schema_migrations values ('20251014083208');"
        "CREATE TABLE offsite_backups (id INTEGER PRIMARY KEY AUTOINCREMENT, type TEXT NOT NULL,"
        " status INTEGER NOT NULL, created_at INTEGER NOT NULL, last_checked_at INTEGER NOT NULL);"
        "CREATE TABLE snagwell_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"));
  }
  ASSERT_TRUE(MigrateDatabase(path, migrationFiles, env_));
  EXPECT_EQ(versions(path), bothVersions());
}

// The version is the part of the file name before the first underscore, "001_a.sql" giving "001",
// and notes.txt yields no version. Each migration runs in its own transaction: 001 stays committed
// while 002's CREATE TABLE b is rolled back along with its failing INSERT. A rerun with the
// corrected file applies only 002.
TEST_F(DatabaseTest, FailingSecondMigrationKeepsFirstAndIsRetried) {
  std::string path = dir_ + "/q.db";
  const std::string good = "-- migrate:up\nCREATE TABLE a (x);\n-- migrate:down\nDROP TABLE a;\n";
  const std::string bad =
      "-- migrate:up\nCREATE TABLE b (x);\nINSERT INTO nowhere VALUES (1);\n-- migrate:down\n";
  const std::string fixed = "-- migrate:up\nCREATE TABLE b (x);\n-- migrate:down\n";
  std::vector<EmbeddedFile> files = {{"001_a.sql", good}, {"002_b.sql", bad}, {"notes.txt", "x"}};
  auto s = MigrateDatabase(path, files, env_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "apply migrations: no such table: nowhere");
  EXPECT_EQ(versions(path), std::vector<std::string>{"001"});
  EXPECT_FALSE(plain(path)->QueryContext("SELECT * FROM b"));  // rolled back

  files[1].data = fixed;
  ASSERT_TRUE(MigrateDatabase(path, files, env_));
  EXPECT_EQ(versions(path), (std::vector<std::string>{"001", "002"}));
}

// A recorded version with no matching file is neither an error nor removed: it counts as the third
// row and appears in the dump's INSERT.
TEST_F(DatabaseTest, UnknownVersionRowIgnored) {
  std::string path = dir_ + "/q.db";
  {
    auto c = plain_rwc(path);
    ASSERT_TRUE(
        c->ExecScript("create table schema_migrations (version varchar(128) primary key);"
                      "insert into schema_migrations values ('19990101000000');"));
  }
  ASSERT_TRUE(MigrateDatabase(path, migrationFiles, env_));
  EXPECT_EQ(versions(path).size(), 3u);
  EXPECT_NE(readText("db/schema.sql").find("  ('19990101000000'),\n"), std::string::npos);
}

// With sqlite3 reported missing, the step still succeeds and no db folder is made. Then a regular
// file named db blocks the dump's folder, which is no error either.
TEST_F(DatabaseTest, DumpFailuresAreIgnored) {
  std::string path = dir_ + "/q.db";
  env_.run = [](const platform::Command&, platform::Capture) -> platform::ProcessOutput {
    return {
        "", "",
        platform::Fail(platform::Error("exec: \"sqlite3\": executable file not found in $PATH"))};
  };
  auto s = MigrateDatabase(path, migrationFiles, env_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(fs::exists("db"));
  EXPECT_EQ(versions(path), bothVersions());

  { std::ofstream("db") << "a file where the folder belongs"; }
  EXPECT_TRUE(MigrateDatabase(path, migrationFiles, env_));
}

// Each path fails before any migration runs, with its error prefix: a parent that is a file, a bad
// or truncated percent escape, a control character in the URL, and a file of 4096 'g' bytes that
// SQLite rejects once migrations are looked up.
TEST_F(DatabaseTest, StepFailures) {
  { std::ofstream(dir_ + "/file") << "x"; }
  { std::ofstream(dir_ + "/garbage.db") << std::string(4096, 'g'); }
  struct {
    std::string path;
    std::string want;
  } cases[] = {
      {dir_ + "/file/sub/q.db",
       "create database directory: mkdir " + dir_ + "/file: Not a directory"},
      {dir_ + "/q%zz.db",
       "parse database URL: parse \"sqlite://" + dir_ + "/q%zz.db\": invalid URL escape \"%zz\""},
      {dir_ + "/q%4",
       "parse database URL: parse \"sqlite://" + dir_ + "/q%4\": invalid URL escape \"%4\""},
      {dir_ + "/q\x01.db", "parse database URL: parse \"sqlite://" + dir_ +
                               "/q\\x01.db\": net/url: invalid control character in URL"},
      {dir_ + "/garbage.db", "find migrations for " + dir_ + "/garbage.db: file is not a database"},
  };
  for (const auto& c : cases) {
    auto s = MigrateDatabase(c.path, migrationFiles, env_);
    ASSERT_FALSE(s) << c.path;
    EXPECT_EQ(s.error().message(), c.want);
  }
}

// Each name holds a character with special meaning in a URI. The handle and the plain connection
// must reach the same file, shown by the row inserted through one and read through the other.
TEST_F(DatabaseTest, SpecialCharactersOpenTheSameFile) {
  for (const char* name : {"a?b.db", "c#d.db", "e%41f.db", "g%3Fh.db"}) {
    Config config;
    config.DBPath = dir_ + "/" + name;
    auto db = GetStateConnection(config, env_);
    ASSERT_TRUE(db) << name << ": " << db.error().message();
    ASSERT_TRUE((*db)->ExecContext("INSERT INTO snagwell_meta VALUES ('k', 'v')")) << name;
    auto rows = plain(config.DBPath)->QueryContext("SELECT value FROM snagwell_meta");
    ASSERT_TRUE(rows) << name;
    ASSERT_EQ(rows->rows.size(), 1u) << name;
  }
  // Nothing else appeared beside them.
  size_t dbs = 0;
  // Exactly four files ending in ".db" means no file appeared under a cut or percent-decoded form
  // of any name.
  for (auto& e : fs::directory_iterator(dir_)) dbs += e.path().extension() == ".db";
  EXPECT_EQ(dbs, 4u);
}

// A second connection holds an exclusive lock for 700 ms; the step must wait for it to be released
// rather than fail, unlike the state handle in the next test.
TEST_F(DatabaseTest, StepWaitsForAnotherProcessLock) {
  std::string path = dir_ + "/q.db";
  ASSERT_TRUE(MigrateDatabase(path, migrationFiles, env_));
  auto holder = plain(path);
  ASSERT_TRUE(holder->ExecScript("BEGIN EXCLUSIVE"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    (void)holder->ExecScript("COMMIT");
  });
  auto s = MigrateDatabase(path, migrationFiles, env_);
  release.join();
  EXPECT_TRUE(s) << s.error().message();
}

// The state handle has no busy time-out, so a write under another connection's exclusive lock
// fails at once with kBusy, well under a second.
TEST_F(DatabaseTest, StateHandleDoesNotWaitForLocks) {
  Config config;
  config.DBPath = dir_ + "/q.db";
  auto db = GetStateConnection(config, env_);
  ASSERT_TRUE(db);
  auto holder = plain(config.DBPath);
  ASSERT_TRUE(holder->ExecScript("BEGIN EXCLUSIVE"));
  auto start = std::chrono::steady_clock::now();
  auto r = (*db)->ExecContext("INSERT INTO snagwell_meta VALUES ('k', 'v')");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(platform::ErrorKind::kBusy));
  EXPECT_EQ(r.error().message(), "database is locked");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  (void)holder->ExecScript("ROLLBACK");
}

// Markers accept any spacing after "--", and comments or blank lines may precede the up marker.
// Only the exact "transaction:false" turns the transaction off, so a different case or an extra
// suffix keeps it on. up starts at the up marker's line and ends before the down marker's line; a
// null up_or_error skips that check.
TEST(ParseMigrationTest, Markers) {
  struct {
    const char* text;
    bool ok;
    bool tx;
    const char* up_or_error;
  } cases[] = {
      {"-- migrate:up\nA;\n-- migrate:down\nB;\n", true, true, "-- migrate:up\nA;\n"},
      {"-- comment\n\n--migrate:up transaction:false\nA;\n--  migrate:down\n", true, false,
       "--migrate:up transaction:false\nA;\n"},
      {"-- migrate:up transaction:False\nA;\n-- migrate:down\n", true, true, nullptr},
      {"-- migrate:up transaction:false:x\nA;\n-- migrate:down\n", true, true, nullptr},
      {"-- migrate:upper\n", false, true, "migration file: no \"-- migrate:up\" marker"},
      {"-- migrate:up\nA;\n", false, true, "migration file: no \"-- migrate:down\" marker"},
      {"-- migrate:down\n-- migrate:up\n", false, true,
       "migration file: down marker before up marker"},
      {"SELECT 1;\n-- migrate:up\n-- migrate:down\n", false, true,
       "migration file: statement before up marker; put it after \"-- migrate:up\""},
  };
  for (const auto& c : cases) {
    auto m = ParseMigration(c.text);
    ASSERT_EQ(m.has_value(), c.ok) << c.text;
    if (m) {
      EXPECT_EQ(m->use_transaction, c.tx) << c.text;
      if (c.up_or_error) {
        EXPECT_EQ(m->up, c.up_or_error) << c.text;
      }
    } else {
      EXPECT_EQ(m.error().message(), c.up_or_error) << c.text;
    }
  }
}

// SUITE_SOURCE_DIR points at the source tree, so the compiled-in bytes are compared with the
// migration files on disk, in sorted-name order.
TEST(MigrationFilesTest, EmbeddedBytesMatchTheSources) {
  ASSERT_EQ(migrationFiles.size(), 2u);
  EXPECT_EQ(migrationFiles[0].name, "20251014083208_offsite_backups.sql");
  EXPECT_EQ(migrationFiles[1].name, "20260915120000_snagwell_challenges.sql");
  for (const auto& f : migrationFiles) {
    EXPECT_EQ(f.data, readText(std::string(SUITE_SOURCE_DIR) + "/pkg/quarl/migrations/" +
                               std::string(f.name)));
    EXPECT_TRUE(f.data.ends_with(";\n"));
  }
  // A database records only the versions it applied, never the bytes: a migration that
  // changed after it shipped would leave nodes migrated before and after with two schemas
  // under one version, so the first migration's length is pinned.
  EXPECT_EQ(migrationFiles[0].data.size(), 399u);
}

}  // namespace
}  // namespace quarl
