#include "snagwell/collector.h"

#include <gtest/gtest.h>
#include <simdjson.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/testing/fake_env.h"
#include "platform/time/rfc3339.h"
#include "quarl/database.h"
#include "quarl/testing/temp_state_database.h"
#include "repository/queries.h"
#include "snagwell/internal/state.h"

namespace snagwell {
namespace {

class CollectorTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(state_.status());
    dir_ = state_.dir();
    db_ = state_.db();
    cfg_.LogPath = dir_ + "/snagwell.log";
    cfg_.Endpoint = "http://ingest.invalid/v1/scores/ingest";
    cfg_.ApiKey = "k";
  }

  // Runs one pass whose HTTP exchange is `exchange`; what the pass logged is left in `log_`.
  // `db` is the state handle of another process when given.
  platform::Status run(bool dry_run = false, platform::sql::DB* db = nullptr) {
    platform::testing::FakeEnv env;
    env.now = platform::time::NowLocal;
    env.root = dir_;
    env.http = [this](const platform::http::Request& r) { return exchange(r); };
    auto s = NewCollector(env, db ? *db : *db_, cfg_).Run("node-1", dry_run);
    log_ = env.log();
    return s;
  }
  // Records the counters posted and answers with `reply_`.
  platform::Result<platform::http::Response> exchange(const platform::http::Request& request) {
    EXPECT_EQ(request.url, cfg_.Endpoint);
    const auto& headers = request.headers;
    EXPECT_EQ(std::count(headers.begin(), headers.end(), "Authorization: Bearer k"), 1);
    std::string host;
    bodies_.push_back(request.body);
    sent_.push_back(posted(request.body, host));
    EXPECT_EQ(host, "node-1");
    if (on_send_) on_send_();
    return reply_;
  }
  // The counters and the host of a posted document.
  static Deltas posted(const std::string& body, std::string& host) {
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    simdjson::dom::object members;
    std::string_view host_text;
    Deltas counters;
    if (parser.parse(body).get(doc) || doc["host"].get(host_text) || doc["counters"].get(members)) {
      ADD_FAILURE() << "not a counters document: " << body;
      return counters;
    }
    host = host_text;
    for (auto [ip, value] : members) {
      int64_t delta = 0;
      EXPECT_FALSE(value.get(delta)) << body;
      counters[std::string(ip)] = delta;
    }
    return counters;
  }
  static platform::http::Response answer(long status, std::string text) {
    platform::http::Response r;
    r.status = status;
    r.status_text = std::move(text);
    return r;
  }
  void appendLog(const std::string& text) { std::ofstream(cfg_.LogPath, std::ios::app) << text; }
  State stored() {
    auto s = internal::loadState(*db_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : State{};
  }
  std::string rows() {
    auto r = db_->QueryContext("SELECT key || '=' || value FROM snagwell_meta ORDER BY key");
    std::string out;
    for (const auto& row : r->rows) out += std::get<std::string>(row[0]) + "\n";
    return out;
  }

  quarl::testing::TempStateDatabase state_;
  std::string dir_;
  quarl::StateDB db_;
  quarl::SnagwellConfig cfg_;
  std::vector<Deltas> sent_;
  std::vector<std::string> bodies_;
  platform::http::Response reply_ = answer(200, "200 OK");
  std::function<void()> on_send_;
  std::string log_;
};

std::string accepted(const std::string& id, const std::string& ip) {
  return R"({"msg":"challenge accepted","challenge":")" + id + R"(","x-forwarded-for":")" + ip +
         "\"}\n";
}
std::string issued(const std::string& id, const std::string& ip) {
  return R"({"time":"2099-01-01T00:00:00Z","msg":"new challenge issued","challenge":")" + id +
         R"(","x-forwarded-for":")" + ip + "\"}\n";
}

TEST_F(CollectorTest, FirstPassStoresAndSends) {
  appendLog(accepted("a", "1") + accepted("b", "1") + issued("c", "2"));
  ASSERT_TRUE(run());
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0], (Deltas{{"1", 2}}));
  State s = stored();
  EXPECT_EQ(s.Offset, static_cast<int64_t>(std::filesystem::file_size(cfg_.LogPath)));
  EXPECT_FALSE(s.FileID.empty());
  EXPECT_EQ(s.Pending.size(), 1u);
  EXPECT_TRUE(s.Buffer.empty());
  EXPECT_EQ(rows().find("snagwell_buffer={}\n"), 0u) << rows();

  // Nothing new and nothing to send: saved, no request.
  ASSERT_TRUE(run());
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(CollectorTest, AbsentLogTouchesNothing) {
  ASSERT_TRUE(internal::saveState(*db_, State{7, "1:2", {}, {{"9", 1}}}));
  const std::string before = rows();
  for (bool dry_run : {false, true}) {
    ASSERT_TRUE(run(dry_run));
    const std::string& out = log_;
    EXPECT_NE(out.find("snagwell: log " + cfg_.LogPath + " not present, nothing to do\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("dry-run"), std::string::npos) << out;
  }
  EXPECT_EQ(rows(), before);
  EXPECT_TRUE(sent_.empty());
}

TEST_F(CollectorTest, DryRunCountsAndChangesNothing) {
  ASSERT_TRUE(internal::saveState(*db_, State{0, "", {}, {{"1", 1}, {"2", -1}}}));
  const std::string before = rows();
  appendLog(accepted("a", "2") + accepted("b", "3") + accepted("c", "4") + accepted("d", "5"));
  ASSERT_TRUE(run(true));
  const std::string& out = log_;
  EXPECT_NE(out.find("snagwell: dry-run, would send 4 counter deltas (2 buffered)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(rows(), before);
  EXPECT_TRUE(sent_.empty());
}

TEST_F(CollectorTest, FailedDeliveryKeepsTheDeltasForTheNextPass) {
  appendLog(accepted("a", "1") + accepted("b", "2") + accepted("c", "3"));
  reply_ = answer(503, "503 Service Unavailable");
  auto s = run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "send counters (3 deltas buffered for retry): snagwell: endpoint returned 503 Service "
            "Unavailable");
  EXPECT_EQ(stored().Buffer, (Deltas{{"1", 1}, {"2", 1}, {"3", 1}}));

  // The stored +1 of "1" and a new -1 cancel; the rest goes out with the new deltas.
  appendLog(R"({"msg":"challenge accepted","challenge":"d","x-forwarded-for":"4"})"
            "\n");
  ASSERT_TRUE(internal::saveState(*db_, [&] {
    State st = stored();
    st.Pending["old"] = {"1", *platform::time::ParseRFC3339("2000-01-01T00:00:00Z")};
    return st;
  }()));
  reply_ = answer(200, "200 OK");
  ASSERT_TRUE(run());
  EXPECT_EQ(sent_.back(), (Deltas{{"2", 1}, {"3", 1}, {"4", 1}}));
  EXPECT_TRUE(stored().Buffer.empty());
}

TEST_F(CollectorTest, SecondSaveFailureIsReturnedUnchanged) {
  appendLog(accepted("a", "1"));
  on_send_ = [this] {
    ASSERT_TRUE(
        db_->ExecContext("CREATE TRIGGER no_more BEFORE UPDATE ON snagwell_meta "
                         "BEGIN SELECT RAISE(ABORT, 'state is read-only now'); END"));
  };
  auto s = run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "state is read-only now");
  EXPECT_EQ(stored().Buffer, (Deltas{{"1", 1}}));  // sent again by the next pass
}

// Calls `torn` once, from inside the first statement whose expanded text holds `marker`, on
// any connection opened while the object lives: another process's work can then be put
// between two statements of a run.
class TornPoint {
 public:
  TornPoint(std::string marker, std::function<void()> torn)
      : marker_(std::move(marker)), torn_(std::move(torn)) {
    current_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&TornPoint::attach));
  }
  ~TornPoint() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&TornPoint::attach));
    current_ = nullptr;
  }
  TornPoint(const TornPoint&) = delete;
  TornPoint& operator=(const TornPoint&) = delete;

  bool fired() const { return fired_; }

 private:
  static int attach(sqlite3* db, const char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &TornPoint::trace, nullptr);
    return SQLITE_OK;
  }
  static int trace(unsigned, void*, void* stmt, void*) {
    TornPoint* self = current_;
    if (self == nullptr || self->fired_) return 0;
    char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    const bool hit =
        text != nullptr && std::string_view(text).find(self->marker_) != std::string_view::npos;
    sqlite3_free(text);
    if (hit) {
      self->fired_ = true;
      self->torn_();
    }
    return 0;
  }

  static inline TornPoint* current_ = nullptr;
  std::string marker_;
  std::function<void()> torn_;
  bool fired_ = false;
};

// Two overlapping runs over the same lines. Run A, on a handle of its own, does its whole pass
// (its delivery failing, so its deltas stay buffered) between the first and the second of the
// state reads of run B. However the two meet, no document may count more than the log holds.
TEST_F(CollectorTest, OverlappingRunsNeverCountALineTwiceInOneDocument) {
  appendLog(accepted("a", "1") + accepted("b", "1") + accepted("c", "1") + accepted("d", "2"));
  const Deltas in_log{{"1", 3}, {"2", 1}};
  quarl::StateDB other = quarl::OpenStateHandle(state_.path());
  platform::Status a_result;
  {
    TornPoint torn("'snagwell_file_id'", [&] {
      reply_ = answer(503, "503 Service Unavailable");
      a_result = run(false, other.get());
      reply_ = answer(200, "200 OK");
    });
    auto b_result = run();
    ASSERT_TRUE(torn.fired());
    EXPECT_TRUE(b_result) << b_result.error().message();
  }
  (void)other->Close();
  // Run A either failed its save, as the reader held the database, or saved after B's
  // snapshot; B then sent its own count of the lines.
  ASSERT_FALSE(sent_.empty());
  for (const auto& document : sent_) {
    for (const auto& [ip, count] : document) {
      EXPECT_LE(count, in_log.at(ip)) << "address " << ip << " in " << bodies_.back();
    }
  }
  EXPECT_EQ(sent_.back(), in_log);
  EXPECT_TRUE(a_result || a_result.error().Is(platform::ErrorKind::kBusy))
      << a_result.error().message();
}

// The log reader leaves U+FFFD where an address held bytes that are not UTF-8; the stored
// state and the posted document write it escaped, as they would write the bytes themselves.
TEST_F(CollectorTest, ReplacedBytesAreWrittenEscaped) {
  appendLog(issued("p", "10.0.0.\xff") + accepted("a", "10.0.0.\xfe\xef\xbf\xbd"));
  reply_ = answer(500, "500 Internal Server Error");
  ASSERT_FALSE(run());
  ASSERT_EQ(bodies_.size(), 1u);
  const std::string raw_fffd = "\xef\xbf\xbd";
  EXPECT_NE(bodies_[0].find(R"("counters":{"10.0.0.\ufffd\ufffd":1})"), std::string::npos)
      << bodies_[0];
  EXPECT_EQ(bodies_[0].find(raw_fffd), std::string::npos) << bodies_[0];
  const std::string stored_rows = rows();
  EXPECT_NE(stored_rows.find(R"(snagwell_buffer={"10.0.0.\ufffd\ufffd":1})"), std::string::npos)
      << stored_rows;
  EXPECT_NE(stored_rows.find(R"({"p":{"ip":"10.0.0.\ufffd","issued_at":)"), std::string::npos)
      << stored_rows;
  EXPECT_EQ(stored_rows.find(raw_fffd), std::string::npos) << stored_rows;
  // Read back, the escapes give the reader's U+FFFD again.
  EXPECT_EQ(stored().Buffer, (Deltas{{"10.0.0." + raw_fffd + raw_fffd, 1}}));
}

TEST_F(CollectorTest, Failures) {
  appendLog(accepted("a", "1"));
  ASSERT_TRUE(repository::New(*db_).UpsertSnagwellMeta("snagwell_offset", "x1"));
  auto bad_offset = run();
  ASSERT_FALSE(bad_offset);
  EXPECT_EQ(bad_offset.error().message(),
            R"(load collector state: parse stored offset "x1": invalid syntax)");

  ASSERT_TRUE(db_->ExecContext("DELETE FROM snagwell_meta"));
  ASSERT_TRUE(
      db_->ExecContext("CREATE TRIGGER no_insert BEFORE INSERT ON snagwell_meta "
                       "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  auto first_save = run();
  ASSERT_FALSE(first_save);
  EXPECT_EQ(first_save.error().message(), "persist collector state: disk says no");
  EXPECT_TRUE(sent_.empty());

  cfg_.LogPath = dir_;  // a directory: opens, but cannot be read
  auto unreadable = run();
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("read snagwell log: read " + dir_ + ": "))
      << unreadable.error().message();
}

}  // namespace
}  // namespace snagwell
