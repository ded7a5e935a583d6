/*
 * Table-driven tests for the duply helpers: date parsing case by case, report line selection,
 * recorded reports read through Testdata, error classification, and the recency window with its
 * printed line. Each table row carries its own expectation, and failures are labelled with the
 * input or the case name so the row at fault shows up.
 */
#include "offsitebackup/filesystem/duply.h"

#include <gtest/gtest.h>

#include "offsitebackup/testing_internal.h"
#include "platform/testing/fake_env.h"

namespace {

using offsitebackup::Testdata;
using offsitebackup::Utc;

namespace fs = offsitebackup::filesystem;
using fs::DuplyBackupEntry;

// want is used only when ok is true; the failing rows leave it default.
TEST(DuplyTest, ParseDuplyTimestamp) {
  struct Case {
    const char* text;
    bool ok;
    platform::time::Time want;
  } cases[] = {
      {"Mon Sep 1 02:00:03 2025", true, Utc(2025, 9, 1, 2, 0, 3)},
      {"Sun Sep  6 02:00:03 2026", true, Utc(2026, 9, 6, 2, 0, 3)},
      {"Tue Dec  1 23:59:59 2026", true, Utc(2026, 12, 1, 23, 59, 59)},
      {"Fri Sep 1 2:00:03 2025", true,
       Utc(2025, 9, 1, 2, 0, 3)},  // weekday not checked, 1-digit hour
      {"Thu Feb 29 12:00:00 2024", true, Utc(2024, 2, 29, 12, 0, 0)},
      {"Wed Dec 16   05:02:27    2026", true, Utc(2026, 12, 16, 5, 2, 27)},
      {"Sat Feb 29 12:00:00 2025", false, {}},
      {"Mon Feb 30 12:00:00 2024", false, {}},
      {"Mon Apr 31 12:00:00 2024", false, {}},
      {"Mon Apr 0 12:00:00 2024", false, {}},
      {"Mon Apr 001 12:00:00 2024", false, {}},
      {"Mon Sep 1 24:00:00 2025", false, {}},
      {"Mon Sep 1 02:0:03 2025", false, {}},
      {"Mon Sep 1 02:00:3 2025", false, {}},
      {"Mon Sep 1 02:60:03 2025", false, {}},
      {"Mon Sep 1 02:00:60 2025", false, {}},
      {"Mon Sep 1 02:00:03 20255", false, {}},
      {"Mon Sep 1 02:00:03 225", false, {}},
      {"Mon Sep\t1 02:00:03 2025", false, {}},
      {"Mon sep 1 02:00:03 2025", false, {}},
      {"Mon Sep 1 02:00:03 2025 x", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto got = fs::ParseDuplyTimestamp(c.text);
    // ASSERT stops the test before *got would be read from a failed result.
    ASSERT_EQ(bool(got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

// Each row is a whole report, so line splitting, trimming and the regex are all exercised
// together.
TEST(DuplyTest, ParseDuplyStatusLines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<DuplyBackupEntry> want;
  } cases[] = {
      {"indented, CRLF",
       "   Full   Mon Sep  1 02:00:03 2025   1\r\n",
       {{"Full", Utc(2025, 9, 1, 2, 0, 3)}}},
      {"no line feed at the end",
       "Incremental Tue Sep 2 02:00:03 2025",
       {{"Incremental", Utc(2025, 9, 2, 2, 0, 3)}}},
      {"tab between type and date",
       "Full\tMon Sep 1 02:00:03 2025 1\n",
       {{"Full", Utc(2025, 9, 1, 2, 0, 3)}}},
      {"tab inside the date", "Full Mon Sep\t1 02:00:03 2025 1\n", {}},
      {"lower case", "full Mon Sep 1 02:00:03 2025 1\n", {}},
      {"type followed by a letter", "Fullx Mon Sep 1 02:00:03 2025\n", {}},
      {"type followed by a digit", "Full2 Mon Sep 1 02:00:03 2025\n", {}},
      {"not at the start", "Chain start time: Full Mon Sep 1 02:00:03 2025\n", {}},
      {"impossible date skipped",
       "Full Mon Feb 30 02:00:03 2025\nFull Mon Sep 1 02:00:03 2025\n",
       {{"Full", Utc(2025, 9, 1, 2, 0, 3)}}},
      {"non-breaking space indent",
       "\xc2\xa0"
       "Full Mon Sep 1 02:00:03 2025\n",
       {{"Full", Utc(2025, 9, 1, 2, 0, 3)}}},
      {"empty", "", {}},
  };
  // Equality of whole vectors checks both the entries and their report order.
  for (const auto& c : cases) EXPECT_EQ(fs::ParseDuplyStatus(c.text), c.want) << c.name;
}

// Parses stored real reports; the expected entries keep report order, with no sorting.
TEST(DuplyTest, ParseRecordedReports) {
  EXPECT_EQ(fs::ParseDuplyStatus(Testdata("duply-status-one-chain-full-incr.txt")),
            (std::vector<DuplyBackupEntry>{{"Full", Utc(2026, 12, 16, 5, 2, 27)},
                                           {"Incremental", Utc(2026, 12, 16, 5, 2, 38)}}));
  EXPECT_EQ(fs::ParseDuplyStatus(Testdata("duply-status-two-chains.txt")),
            (std::vector<DuplyBackupEntry>{{"Full", Utc(2026, 12, 16, 5, 2, 27)},
                                           {"Incremental", Utc(2026, 12, 16, 5, 2, 38)},
                                           {"Full", Utc(2026, 12, 16, 5, 3, 35)},
                                           {"Incremental", Utc(2026, 12, 16, 5, 3, 38)}}));
  EXPECT_EQ(fs::ParseDuplyStatus(Testdata("duply-status-one-digit-day.txt")),
            (std::vector<DuplyBackupEntry>{{"Full", Utc(2026, 9, 6, 2, 0, 3)},
                                           {"Incremental", Utc(2026, 12, 1, 23, 59, 59)}}));
  // A report written in another zone is off by the zone's offset: why duply runs with TZ=UTC.
  EXPECT_EQ(
      fs::ParseDuplyStatus(Testdata("duply-status-one-digit-day-tz-europe-berlin.txt")).back(),
      (DuplyBackupEntry{"Incremental", Utc(2026, 12, 2, 0, 59, 59)}));
  // Only the count is checked here, since the zone shifts every timestamp.
  EXPECT_EQ(
      fs::ParseDuplyStatus(Testdata("duply-status-two-chains-tz-america-new_york.txt")).size(), 4u);
  EXPECT_TRUE(fs::ParseDuplyStatus(Testdata("duply-status-no-backups.txt")).empty());
  // A failed run's output holds no chain lines, so it parses to an empty list rather than an
  // error.
  EXPECT_TRUE(fs::ParseDuplyStatus(Testdata("duply-status-missing-profile.txt")).empty());
}

// Checks both kind and message, since the caller branches on the kind.
TEST(DuplyTest, ParseDuplyError) {
  using platform::ErrorKind;
  struct Case {
    std::string output;
    ErrorKind want;
    const char* message;
  } cases[] = {
      {Testdata("duply-status-another-instance.txt"), ErrorKind::kAlreadyRunning,
       "duply already running"},
      {Testdata("duply-status-another-instance.stderr.txt"), ErrorKind::kAlreadyRunning,
       "duply already running"},
      {Testdata("duply-status-another-instance.stdout.txt"), ErrorKind::kGeneric,
       "unknown duply error"},
      {Testdata("duply-status-missing-profile.txt"), ErrorKind::kGeneric, "unknown duply error"},
      {"botocore.exceptions.ClientError: An error occurred (ThrottlingException)",
       ErrorKind::kThrottled, "aws throttling error"},
      {"ThrottlingException\nAnother duplicity instance is already running with this archive "
       "directory",
       ErrorKind::kAlreadyRunning, "duply already running"},
      {"throttlingexception", ErrorKind::kGeneric, "unknown duply error"},
      {"", ErrorKind::kGeneric, "unknown duply error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    platform::Error got = fs::ParseDuplyError(c.output);
    EXPECT_EQ(got.kind(), c.want);
    EXPECT_EQ(got.message(), c.message);
  }
}

TEST(DuplyTest, CheckDuplyRecentBackupAt) {
  platform::time::Time now = Utc(2025, 9, 2, 3, 0, 3);
  // 2025-09-02 03:00:03 minus 25 hours is 2025-09-01 02:00:03, which makes this the inclusive
  // boundary.
  platform::time::Time edge = Utc(2025, 9, 1, 2, 0, 3);  // exactly 25 hours before now
  struct Case {
    const char* name;
    std::vector<DuplyBackupEntry> entries;
    bool want;
    std::string printed;
  } cases[] = {
      {"empty", {}, false, ""},
      {"exactly 25 hours",
       {{"Full", edge}},
       true,
       "Most recent backup: Type=Full, CreatedAt=2025-09-01 02:00:03 +0000 UTC\n"},
      {"one second older",
       {{"Full", platform::time::Add(edge, -std::chrono::seconds(1))}},
       false,
       "Most recent backup: Type=Full, CreatedAt=2025-09-01 02:00:02 +0000 UTC\n"},
      {"in the future",
       {{"Incremental", Utc(2025, 9, 3, 0, 0, 0)}},
       true,
       "Most recent backup: Type=Incremental, CreatedAt=2025-09-03 00:00:00 +0000 UTC\n"},
      {"mixed order",
       {{"Full", Utc(2025, 8, 1, 0, 0, 0)},
        {"Incremental", Utc(2025, 9, 2, 1, 0, 0)},
        {"Full", Utc(2025, 8, 20, 0, 0, 0)}},
       true,
       "Most recent backup: Type=Incremental, CreatedAt=2025-09-02 01:00:00 +0000 UTC\n"},
  };
  // The loop takes non-const references because the function under test sorts c.entries in place.
  for (auto& c : cases) {
    // A fresh FakeEnv per case keeps each case's printed text separate.
    platform::testing::FakeEnv env;
    bool got = fs::CheckDuplyRecentBackupAt(c.entries, 25, now, env);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(env.out(), c.printed) << c.name;
    // Confirms the sort left the caller's vector newest first.
    for (size_t i = 1; i < c.entries.size(); ++i) {
      EXPECT_GE(c.entries[i - 1].CreatedAt, c.entries[i].CreatedAt) << c.name;
    }
  }
}

}  // namespace
