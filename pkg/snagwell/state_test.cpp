/*
 * Tests the stored collector state against a temporary state database: missing and empty rows load
 * as the default State, a save writes exact compact texts with sorted keys and loads back equal, a
 * table of stored texts checks which forms load and which error prefix the others give, and two
 * database faults check that a failed save keeps the previous rows and that a read error ends the
 * load.
 */
#include "snagwell/internal/state.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/time/rfc3339.h"
#include "quarl/database.h"
#include "quarl/testing/temp_state_database.h"
#include "repository/queries.h"

namespace snagwell::internal {
namespace {

// Each test gets its own temporary database; SetUp stops the test when it did not open.
class StateTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(state_.status());
    dir_ = state_.dir();
    db_ = state_.db();
  }
  // Writes one raw row past saveState, so a test can store texts that a save would never write.
  void put(std::string_view key, std::string_view value) {
    ASSERT_TRUE(repository::New(*db_).UpsertSnagwellMeta(key, value));
  }
  // A failed read is recorded without stopping the test, and it gives an empty text so that the
  // comparison that follows still runs.
  std::string get(std::string_view key) {
    auto v = getMeta(*db_, key);
    EXPECT_TRUE(v);
    return v ? *v : "";
  }

  quarl::testing::TempStateDatabase state_;
  std::string dir_;
  quarl::StateDB db_;
};

// Dereferences without checking, so it is for well-formed times only.
platform::time::Time at(const char* text) { return *platform::time::ParseRFC3339(text); }

// Pins the lengths of both statement texts, so any edit to the SQL shows here.
TEST(SnagwellMetaQueriesTest, StatementTexts) {
  EXPECT_EQ(repository::kGetSnagwellMeta.size(), 76u);
  EXPECT_EQ(repository::kUpsertSnagwellMeta.size(), 141u);
}

// A missing row and an empty value both give the default field, because readState parses a value
// only when it is not empty.
TEST_F(StateTest, EmptyTableAndEmptyTexts) {
  auto empty = loadState(*db_);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, State{});
  for (auto key : {"snagwell_offset", "snagwell_file_id", "snagwell_pending", "snagwell_buffer"})
    put(key, "");
  auto blank = loadState(*db_);
  ASSERT_TRUE(blank) << blank.error().message();
  EXPECT_EQ(*blank, State{});
}

TEST_F(StateTest, SaveWritesTheExactTexts) {
  State s;
  s.Offset = 1234;
  s.FileID = "64768:131";
  s.Pending = {
      {"b", {"192.0.2.1", at("2026-09-15T10:00:00Z")}},
      {"B", {"<a&b>", at("2026-09-15T12:00:00.5+02:00")}},
  };
  s.Buffer = {{"9.0.0.1", 2}, {"10.0.0.2", -1}, {"a<b", 3}};
  ASSERT_TRUE(saveState(*db_, s));
  EXPECT_EQ(get("snagwell_offset"), "1234");
  EXPECT_EQ(get("snagwell_file_id"), "64768:131");
  EXPECT_EQ(get("snagwell_pending"),
            R"({"B":{"ip":"\u003ca\u0026b\u003e","issued_at":"2026-09-15T12:00:00.5+02:00"},)"
            R"("b":{"ip":"192.0.2.1","issued_at":"2026-09-15T10:00:00Z"}})");
  EXPECT_EQ(get("snagwell_buffer"), R"({"10.0.0.2":-1,"9.0.0.1":2,"a\u003cb":3})");
  auto back = loadState(*db_);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);  // same instants with the same offsets

  // Empty maps are written as "{}", which a load takes without any parser.
  ASSERT_TRUE(saveState(*db_, State{0, "1:2", {}, {}}));
  EXPECT_EQ(get("snagwell_offset"), "0");
  EXPECT_EQ(get("snagwell_pending"), "{}");
  EXPECT_EQ(get("snagwell_buffer"), "{}");
  auto cleared = loadState(*db_);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, (State{0, "1:2", {}, {}}));
}

TEST_F(StateTest, StoredTexts) {
  // The expectations show that an upper-case "IP" key and an unknown member still load; a
  // duplicate id keeps its last value; a trailing space defeats the compact reader, but the JSON
  // reader accepts it; invalid UTF-8 and a lone surrogate become U+FFFD; and "null" loads as
  // empty.
  struct Case {
    const char* key;
    const char* value;
    const char* error;  // nullptr: loads
    State want;
  } cases[] = {
      {"snagwell_offset", "0", nullptr, {}},
      {"snagwell_offset", "+42", nullptr, {42, "", {}, {}}},
      {"snagwell_offset", "-42", nullptr, {-42, "", {}, {}}},
      {"snagwell_offset", "abc", R"(parse stored offset "abc": invalid syntax)", {}},
      {"snagwell_offset", " 1", R"(parse stored offset " 1": invalid syntax)", {}},
      {"snagwell_offset",
       "9223372036854775808",
       R"(parse stored offset "9223372036854775808": value out of range)",
       {}},
      {"snagwell_pending",
       R"({"A":{"IP":"1","issued_at":"2026-09-15T10:00:00Z","x":1}})",
       nullptr,
       {0, "", {{"A", {"1", at("2026-09-15T10:00:00Z")}}}, {}}},
      {"snagwell_pending", R"({"A":{"ip":"1"}})", nullptr, {0, "", {{"A", {"1", {}}}}, {}}},
      // The form a save writes, and texts that differ from it by little, read alike.
      {"snagwell_pending",
       R"({"A":{"ip":"1","issued_at":"2026-09-15T10:00:00Z"},)"
       R"("B":{"ip":"","issued_at":"2026-09-15T12:00:00.5+02:00"},)"
       R"("A":{"ip":"2","issued_at":"2026-09-15T11:00:00Z"}})",
       nullptr,
       {0,
        "",
        {{"A", {"2", at("2026-09-15T11:00:00Z")}}, {"B", {"", at("2026-09-15T12:00:00.5+02:00")}}},
        {}}},
      {"snagwell_pending",
       R"({"A":{"ip":"1","issued_at":"2026-09-15T10:00:00Z"}} )",
       nullptr,
       {0, "", {{"A", {"1", at("2026-09-15T10:00:00Z")}}}, {}}},
      {"snagwell_pending",
       R"({"A":{"ip":"1.2","issued_at":"2026-09-15T10:00:00Z"}})",
       nullptr,
       {0, "", {{"A", {"1.2", at("2026-09-15T10:00:00Z")}}}, {}}},
      {"snagwell_pending",
       R"({"A":{"issued_at":"2026-09-15T10:00:00Z","ip":"1"}})",
       nullptr,
       {0, "", {{"A", {"1", at("2026-09-15T10:00:00Z")}}}, {}}},
      {"snagwell_pending",
       R"({"A":{"ip":"1","issued_at":"2026-09-15T10:00:00Z"},})",
       "parse stored pending challenges: ",
       {}},
      {"snagwell_pending",
       R"({"A":{"ip":"1","issued_at":"2026-09-15T10:00:00Z"}}x)",
       "parse stored pending challenges: ",
       {}},
      {"snagwell_pending",
       R"({"A":{"ip":"1","issued_at":"2026-09-15 10:00"},"B":{"ip":"2","issued_at":"2026-09-15T10:00:00Z"}})",
       "parse stored pending challenges: ",
       {}},
      {"snagwell_pending",
       "{\"A\xe9\":{\"ip\":\"1\\udc00\"}}",
       nullptr,
       {0, "", {{"A\xef\xbf\xbd", {"1\xef\xbf\xbd", {}}}}, {}}},
      {"snagwell_pending", "null", nullptr, {}},
      {"snagwell_pending", "[]", "parse stored pending challenges: ", {}},
      {"snagwell_pending", R"({"A":{"ip":1}})", "parse stored pending challenges: ", {}},
      {"snagwell_pending",
       R"({"A":{"ip":"1","issued_at":"yesterday"}})",
       "parse stored pending challenges: ",
       {}},
      {"snagwell_pending",
       R"({"A":{"ip":"1","issued_at":5}})",
       "parse stored pending challenges: ",
       {}},
      {"snagwell_pending", "{", "parse stored pending challenges: ", {}},
      {"snagwell_buffer", R"({"1":-3,"2":0})", nullptr, {0, "", {}, {{"1", -3}, {"2", 0}}}},
      {"snagwell_buffer", "{\"\xff\":2}", nullptr, {0, "", {}, {{"\xef\xbf\xbd", 2}}}},
      {"snagwell_buffer", R"({"1":1.5})", "parse stored buffered deltas: ", {}},
      {"snagwell_buffer", R"({"1":"1"})", "parse stored buffered deltas: ", {}},
      {"snagwell_buffer", R"({"1":18446744073709551615})", "parse stored buffered deltas: ", {}},
  };
  // The trace names the key and text of a failing case.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    // Clears the table, so that rows from earlier cases do not reach this load.
    ASSERT_TRUE(db_->ExecContext("DELETE FROM snagwell_meta"));
    put(c.key, c.value);
    auto loaded = loadState(*db_);
    if (c.error == nullptr) {
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(*loaded, c.want);
    } else {
      ASSERT_FALSE(loaded);
      // Only the prefix is checked, since the cause after it comes from the parser.
      EXPECT_TRUE(loaded.error().message().starts_with(c.error)) << loaded.error().message();
    }
  }
}

// The upsert of the pending row fails after the offset and file id rows were already written in
// the same transaction, so the rollback must undo those two for the load to equal `before`.
TEST_F(StateTest, FailedStatementLeavesAllRows) {
  State before{10, "1:2", {{"A", {"1", at("2026-09-15T10:00:00Z")}}}, {{"1", 1}}};
  ASSERT_TRUE(saveState(*db_, before));
  // The third statement of the save (the pending challenges) fails.
  ASSERT_TRUE(
      db_->ExecContext("CREATE TRIGGER fail_pending BEFORE INSERT ON snagwell_meta WHEN NEW.key = "
                       "'snagwell_pending' "
                       "BEGIN SELECT RAISE(ABORT, 'pending refused'); END"));
  auto s = saveState(*db_, State{20, "3:4", {}, {{"2", 2}}});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("pending refused"), std::string::npos) << s.error().message();
  auto after = loadState(*db_);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, before);
}

// Without the table, the first getMeta fails with an error other than no rows, and loadState
// returns it unchanged.
TEST_F(StateTest, ReadErrorEndsTheLoad) {
  ASSERT_TRUE(db_->ExecContext("DROP TABLE snagwell_meta"));
  auto loaded = loadState(*db_);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message().find("no such table"), std::string::npos)
      << loaded.error().message();
}

}  // namespace
}  // namespace snagwell::internal
