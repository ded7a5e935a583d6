/*
 * Tests of the MySQL backup checks, each driven by a table of cases. They cover which time texts
 * ParseMysqlTime accepts, how the status file and the client's output decode or fail and with
 * which message, and which command FetchDatabases runs. They also pin where the 36-hour boundaries
 * of the health check fall, down to the exact log lines. FakeEnv supplies the command runner and
 * records the log.
 */
#include "offsitebackup/mysql/mysql_status.h"

#include <gtest/gtest.h>

#include <sstream>

#include "offsitebackup/testing_internal.h"
#include "platform/testing/fake_env.h"

namespace {

using offsitebackup::Testdata;
using offsitebackup::Utc;

namespace mysql = offsitebackup::mysql;
using mysql::DatabaseInfo;
using mysql::StatusMap;
using platform::time::Add;
using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The recorded log, one entry a line.
std::vector<std::string> lines(const std::string& log) {
  std::vector<std::string> out;
  std::stringstream ss(log);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

// Accepted forms include one-digit hours, fractions with '.' or ',', more than nine fraction
// digits (truncated, not rounded) and a leap day. Rejected forms include zones, a lone decimal
// mark, short fields, out-of-range values and a separator other than sep.
TEST(MysqlTimeTest, AcceptedForms) {
  struct Case {
    const char* text;
    char sep;
    bool ok;
    platform::time::Time want;
  } cases[] = {
      {"2025-09-01T02:00:03", 'T', true, Utc(2025, 9, 1, 2, 0, 3)},
      {"2025-09-01T2:00:03", 'T', true, Utc(2025, 9, 1, 2, 0, 3)},
      {"2025-09-01T02:00:03.123456", 'T', true, Utc(2025, 9, 1, 2, 0, 3, 123456000)},
      {"2025-09-01T02:00:03,123456789", 'T', true, Utc(2025, 9, 1, 2, 0, 3, 123456789)},
      {"2025-09-01T02:00:03.123456789999", 'T', true, Utc(2025, 9, 1, 2, 0, 3, 123456789)},
      {"2024-02-29T23:59:59", 'T', true, Utc(2024, 2, 29, 23, 59, 59)},
      {"2025-09-01T02:00:03.", 'T', false, {}},
      {"2025-09-01T02:00:03Z", 'T', false, {}},
      {"2025-09-01T02:00:03+02:00", 'T', false, {}},
      {"2025-09-01 02:00:03", 'T', false, {}},
      {"2025-9-01T02:00:03", 'T', false, {}},
      {"2025-09-1T02:00:03", 'T', false, {}},
      {"2025-02-29T02:00:03", 'T', false, {}},
      {"2025-13-01T02:00:03", 'T', false, {}},
      {"2025-09-01T24:00:03", 'T', false, {}},
      {"2025-09-01T02:0:03", 'T', false, {}},
      {"2025-09-01T02:00:60", 'T', false, {}},
      {"", 'T', false, {}},
      {"2026-12-16 05:08:11", ' ', true, Utc(2026, 12, 16, 5, 8, 11)},
      {"2026-12-16   5:08:11", ' ', true, Utc(2026, 12, 16, 5, 8, 11)},
      {"2026-12-16T05:08:11", ' ', false, {}},
      {"NULL", ' ', false, {}},
      {"2026-12-16 05:08:11\r", ' ', false, {}},
      {"2026-12-16 05:08:11\tx", ' ', false, {}},
  };
  // ASSERT stops at the first case whose success differs, so want is compared only when both
  // agree.
  for (const auto& c : cases) {
    auto got = mysql::ParseMysqlTime(c.text, c.sep);
    ASSERT_EQ(bool(got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

// The first entry shows that an unknown field such as "size" is ignored and that ".5" gives half a
// second. The second entry, whose field name is written in capitals, still yields its time.
TEST(MysqlStatusFileTest, Parse) {
  auto ok = mysql::ParseMysqlBackupStatus(
      R"({"appdb": {"last_backup": "2025-09-01T02:00:03.5", "size": 12}, "Other": {"LAST_BACKUP": "2025-09-02T02:00:03"}})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (StatusMap{{"appdb", {Utc(2025, 9, 1, 2, 0, 3, 500000000)}},
                            {"Other", {Utc(2025, 9, 2, 2, 0, 3)}}}));
  // Keys that are not well-formed text still produce entries under the keys expected here. A field
  // that is never read does not fail its entry, whatever its bytes.
  auto latin1 = mysql::ParseMysqlBackupStatus(
      "{\"caf\xe9\": {\"last_backup\": \"2025-09-01T02:00:03\"}, \"\\udc00\": {\"last_backup\": "
      "\"2025-09-02T02:00:03\", \"note\": \"\xff\"}}");
  ASSERT_TRUE(latin1) << latin1.error().message();
  EXPECT_EQ(*latin1, (StatusMap{{"caf\xef\xbf\xbd", {Utc(2025, 9, 1, 2, 0, 3)}},
                                {"\xef\xbf\xbd", {Utc(2025, 9, 2, 2, 0, 3)}}}));
  auto empty = mysql::ParseMysqlBackupStatus("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Each of these fails the whole parse: one bad entry among good ones, a missing, empty or
  // non-string last_backup, a string in place of an object, an array root, and a bad value under
  // an odd key.
  const char* bad[] = {
      "",
      "not json",
      R"({"a": {"last_backup": "2025-09-01T02:00:03"}, "b": {"last_backup": "2025-09-01T02:00:03Z"}})",
      R"({"a": {}})",
      R"({"a": {"last_backup": ""}})",
      R"({"a": {"last_backup": 17}})",
      R"({"a": "2025-09-01T02:00:03"})",
      R"(["a"])",
      "{\"caf\xe9\": {\"last_backup\": 17}}",
  };
  for (const char* text : bad) EXPECT_FALSE(mysql::ParseMysqlBackupStatus(text)) << text;
}

TEST(MysqlClientOutputTest, Parse) {
  // The result keeps the order of the output's lines and leaves out the two system schemas.
  auto recorded = mysql::ParseMysqlDbInfoOutput(Testdata("mariadb-schema-times-no-view.tsv"));
  ASSERT_TRUE(recorded) << recorded.error().message();
  EXPECT_EQ(*recorded, (std::vector<DatabaseInfo>{{"appdb", Utc(2026, 12, 16, 5, 8, 11)},
                                                  {"Mixed-Case db", Utc(2026, 12, 16, 5, 8, 13)},
                                                  {"mysql", Utc(2026, 12, 16, 5, 7, 57)},
                                                  {"sys", Utc(2026, 12, 16, 5, 7, 57)}}));
  // Only information_schema and performance_schema are dropped, so the server's other schemas
  // remain.
  auto system_only =
      mysql::ParseMysqlDbInfoOutput(Testdata("mariadb-schema-times-system-only.tsv"));
  ASSERT_TRUE(system_only);
  EXPECT_EQ(system_only->size(), 2u);

  // Empty or blank output, and a header with no rows, all give an empty list rather than an error.
  for (const char* empty : {"", "  \n\t ", "table_schema\tcreated_at\n"}) {
    auto got = mysql::ParseMysqlDbInfoOutput(empty);
    ASSERT_TRUE(got) << empty;
    EXPECT_TRUE(got->empty());
  }

  // When "appdb\t" is followed by another line, its tab survives and the empty time fails. As the
  // last line, trimming removes the tab and newline, which leaves "appdb" with no tab and so a
  // format error. A '\r' or a second tab stays in the time text and fails as extra text.
  struct Bad {
    std::string output, message;
  } bad[] = {
      {Testdata("mariadb-schema-times.tsv"),
       "failed to parse creation time: parsing time \"NULL\": want a date YYYY-MM-DD"},
      {"h\nappdb 2026-12-16 05:08:11\n",
       "unexpected output format from MySQL: appdb 2026-12-16 05:08:11"},
      {"h\nappdb\t2026-12-16 05:08:11\r\nb\t2026-12-16 05:08:11\n",
       "failed to parse creation time: parsing time \"2026-12-16 05:08:11\\r\": extra text "
       "\"\\r\""},
      {"h\nappdb\t\nb\t2026-12-16 05:08:11\n",
       "failed to parse creation time: parsing time \"\": want a date YYYY-MM-DD"},
      {"h\nb\t2026-12-16 05:08:11\nappdb\t\n", "unexpected output format from MySQL: appdb"},
      {"h\nappdb\t2026-12-16 05:08:11\tx\n",
       "failed to parse creation time: parsing time \"2026-12-16 05:08:11\\tx\": extra text "
       "\"\\tx\""},
  };
  for (const auto& b : bad) {
    auto got = mysql::ParseMysqlDbInfoOutput(b.output);
    ASSERT_FALSE(got) << b.output;
    EXPECT_EQ(got.error().message(), b.message);
  }
}

// Checks the exact program, arguments and empty environment, and that only stdout is captured, so
// stderr plays no part in the result.
TEST(MysqlClientTest, FetchDatabasesRunsTheClient) {
  platform::Command seen;
  platform::testing::FakeEnv env;
  env.run = [&](const platform::Command& cmd, platform::Capture capture) {
    seen = cmd;
    EXPECT_EQ(capture, platform::Capture::kStdout);
    return platform::ProcessOutput{
        "table_schema\tcreated_at\nappdb\t2026-12-16 05:08:11\n", "ignored", {}};
  };
  auto got = mysql::FetchDatabases(env);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
  EXPECT_EQ(seen.name, "/usr/bin/mysql");
  EXPECT_EQ(seen.args,
            (std::vector<std::string>{"--defaults-file=/root/.my.cnf", "-B", "-e",
                                      "SELECT table_schema, MIN(create_time) as created_at FROM "
                                      "INFORMATION_SCHEMA.TABLES GROUP BY table_schema"}));
  EXPECT_TRUE(seen.env.empty());

  // A failing run is wrapped with the SHOW DATABASES message, and its error kind stays testable
  // through Is.
  env.run = [](const platform::Command&, platform::Capture) {
    return platform::ProcessOutput{
        "", "ERROR 2002",
        platform::Fail(platform::Error("exit status 1", platform::ErrorKind::kExit, 1))};
  };
  got = mysql::FetchDatabases(env);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "failed to execute SHOW DATABASES: exit status 1");
  EXPECT_TRUE(got.error().Is(platform::ErrorKind::kExit));
}

// Backups exactly 36 hours old are recent, but schemas exactly 36 hours old count as missing. An
// entry for a schema no longer listed is still judged, an entry under another letter case does not
// cover a schema, and outdated lines come first.
TEST(MysqlHealthTest, Boundaries) {
  // The 500 ns in now carry into edge. So a backup one nanosecond older than edge logs .000000499,
  // and a schema at edge logs .0000005. Whole-second times log with no fraction.
  platform::time::Time now = Utc(2025, 9, 3, 12, 0, 0, 500);
  platform::time::Time edge = Add(now, -hours(36));
  struct Case {
    const char* name;
    std::vector<DatabaseInfo> databases;
    StatusMap statuses;
    bool healthy;
    size_t outdated;
    int64_t missing;
    std::vector<std::string> log;
  } cases[] = {
      {"nothing at all", {}, {}, true, 0, 0, {}},
      {"backup exactly 36 hours old", {{"a", edge}}, {{"a", {edge}}}, true, 0, 0, {}},
      {"backup a nanosecond older",
       {},
       {{"a", {Add(edge, -nanoseconds(1))}}},
       false,
       1,
       0,
       {"MySQL database 'a' last backup is too old: 2025-09-02 00:00:00.000000499 +0000 UTC"}},
      {"schema exactly 36 hours old without entry",
       {{"b", edge}},
       {},
       false,
       0,
       1,
       {"MySQL database 'b' is missing backup (created: 2025-09-02 00:00:00.0000005 +0000 UTC)"}},
      {"schema a second younger", {{"b", Add(edge, seconds(1))}}, {}, true, 0, 0, {}},
      {"schema in the future", {{"b", Add(now, hours(5))}}, {}, true, 0, 0, {}},
      {"zero creation time", {{"b", platform::time::ZeroTime()}}, {}, true, 0, 0, {}},
      {"entry for a dropped database still judged",
       {},
       {{"gone", {Utc(2025, 1, 1, 0, 0, 0)}}},
       false,
       1,
       0,
       {"MySQL database 'gone' last backup is too old: 2025-01-01 00:00:00 +0000 UTC"}},
      {"letter case differs",
       {{"AppDB", Utc(2025, 1, 1, 0, 0, 0)}},
       {{"appdb", {now}}},
       false,
       0,
       1,
       {"MySQL database 'AppDB' is missing backup (created: 2025-01-01 00:00:00 +0000 UTC)"}},
      {"outdated lines before missing lines",
       {{"m", Utc(2025, 1, 1, 0, 0, 0)}, {"o", Utc(2025, 1, 1, 0, 0, 0)}},
       {{"o", {Utc(2025, 2, 1, 0, 0, 0)}}},
       false,
       1,
       1,
       {"MySQL database 'o' last backup is too old: 2025-02-01 00:00:00 +0000 UTC",
        "MySQL database 'm' is missing backup (created: 2025-01-01 00:00:00 +0000 UTC)"}},
  };
  for (const auto& c : cases) {
    // A fresh FakeEnv for each case keeps each log to that case's lines.
    platform::testing::FakeEnv env;
    mysql::Health h = mysql::CheckMysqlBackupHealth(c.databases, c.statuses, now, env);
    auto log = lines(env.log());
    EXPECT_EQ(h.healthy, c.healthy) << c.name;
    EXPECT_EQ(h.outdated.size(), c.outdated) << c.name;
    EXPECT_EQ(h.missing, c.missing) << c.name;
    EXPECT_EQ(log, c.log) << c.name;
  }
}

}  // namespace
