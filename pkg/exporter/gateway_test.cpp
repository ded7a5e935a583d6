/*
 * Tests of the gateway against a node laid out in a temporary folder, with a fake environment that
 * records the log and fixes the clock. They cover the start-up errors and their wording, including
 * the case where only the second read of common.json fails. They check the metric families chosen
 * once by dedicated_hardware and the routing, status codes and escaped access log of the banner
 * route. They also cover the logging of a banner that cannot reach the client. Each test writes
 * common.json before NewGateway, then drives the router or HandleRequest directly.
 */
#include "exporter/gateway.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "collector/node_info_collector.h"
#include "platform/base/file.h"
#include "platform/testing/fake_env.h"
#include "platform/testing/http_testing.h"
#include "platform/testing/temp_dir.h"
#include "quarl/testing/temp_state_database.h"

namespace {

using namespace std::string_literals;
using platform::http::ServerRequest;
using platform::testing::RecordingWriter;

// A node in a temporary folder: configuration directory, state database, scan result. The
// test runs from inside it, since opening the database writes ./db/schema.sql.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    quarl::testing::FakeMigrationWorld(env_, dir_);
    env_.now = [] { return platform::time::Unix(1800000000); };
    old_cwd_ = std::filesystem::current_path();
    // The working directory moves into the temporary folder before any gateway opens the database,
    // and TearDown moves it back, so the schema dump never lands in the source tree.
    std::filesystem::current_path(dir_);
    std::filesystem::create_directory(dir_ + "/etc");
    config_.ConfigBaseDir = dir_ + "/etc";
    config_.DBPath = dir_ + "/state/quorvane.db";
    config_.MalwareScan.ResultPath = dir_ + "/pestwatch.json";
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }
  void writeCommon(std::string_view json) {
    ASSERT_TRUE(platform::WriteFile(config_.ConfigBaseDir + "/common.json", json, 0644));
  }
  std::string serve(platform::http::Router& router, const std::string& method,
                    const std::string& path, int* status = nullptr) {
    ServerRequest r;
    r.method = method;
    r.path = path;
    RecordingWriter w;
    router.Serve(w, r);
    if (status) *status = w.status;
    return w.body;
  }
  // The lines logged since the last call.
  std::vector<std::string> newLogLines() {
    // logged_ is the offset reached by the previous call, so each call returns only the lines
    // logged since then. Calling it once right after start drops "Initializing gateway...".
    std::string log = env_.log();
    std::istringstream fresh(log.substr(logged_));
    logged_ = log.size();
    std::vector<std::string> lines;
    for (std::string line; std::getline(fresh, line);) lines.push_back(line);
    return lines;
  }

  platform::testing::TempDir tmp_{"gateway"};
  platform::testing::FakeEnv env_;
  size_t logged_ = 0;
  std::string dir_;
  std::filesystem::path old_cwd_;
  quarl::Config config_;
};

TEST_F(GatewayTest, StartFailures) {
  // No common.json.
  auto g = exporter::NewGateway(env_, config_);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(),
            "initializing metrics: GetCommonConfig: failed to read common config file: open " +
                config_.ConfigBaseDir + "/common.json: No such file or directory");
  // A number where the parse fails: the read succeeds and the parse does not, which gives the
  // second wording of the error.
  writeCommon("{\"dedicated_hardware\": 1}");
  g = exporter::NewGateway(env_, config_);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().message().starts_with(
      "initializing metrics: GetCommonConfig: failed to parse common config file: "))
      << g.error().message();
  // The database cannot be opened: its directory would be below a file.
  writeCommon("{}");
  // common.json is now valid, yet the database directory would sit under a regular file. The
  // database is opened before the metrics are built, so the error is the database's own, without
  // the "initializing metrics" prefix.
  config_.DBPath = config_.ConfigBaseDir + "/common.json/db";
  g = exporter::NewGateway(env_, config_);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().message().starts_with("create database directory: "))
      << g.error().message();
}

// common.json is read twice at start: by the gateway, then by the node-information collector.
// When only the second read fails, start-up fails with that collector's own line, not wrapped
// in the gateway's context. A FIFO hands each read its own content.
TEST_F(GatewayTest, NodeInfoReadFailsAtStart) {
  const std::string path = config_.ConfigBaseDir + "/common.json";
  // A FIFO instead of a file: each open for reading receives whatever the writer thread puts in at
  // that moment, so the two reads of common.json can see different content.
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  platform::Fd closes(::inotify_init1(IN_CLOEXEC));
  ASSERT_GE(closes.get(), 0);
  // IN_CLOSE_NOWRITE fires when a reader closes its end, which tells the writer that one read is
  // over.
  ASSERT_GE(::inotify_add_watch(closes.get(), path.c_str(), IN_CLOSE_NOWRITE), 0);
  std::thread writer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The first reader, the gateway's own read, gets valid JSON. The second, the collector's read,
    // gets an array that fails its parse.
    for (std::string_view text : {"{}", "[1]"}) {
      // Opens once a reader waits at the other end; gives up at the deadline.
      int fd = -1;
      while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
        // With O_NONBLOCK an open for writing fails until a reader has the FIFO open, so this loop
        // retries every millisecond until NewGateway's read arrives or the 10-second deadline
        // passes.
        fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (fd < 0) return;
      platform::Fd out(fd);
      if (::write(out.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return;
      ::close(out.release());
      // The next content waits until this reader has closed its end.
      pollfd p{closes.get(), POLLIN, 0};
      char events[sizeof(inotify_event) + NAME_MAX + 1];
      // Waits up to 10 seconds for the close event and consumes it. Without this wait, the second
      // content could be written to the first reader before it closes.
      if (::poll(&p, 1, 10000) != 1 || ::read(closes.get(), events, sizeof events) <= 0) return;
    }
  });
  auto g = exporter::NewGateway(env_, config_);
  // Joined before the assertions, so the thread never outlives the locals it captures by
  // reference.
  writer.join();
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().message().starts_with(
      "failed to load common config: failed to parse common config file: "))
      << g.error().message();
}

TEST_F(GatewayTest, FamiliesFollowDedicatedHardwareAtStart) {
  const std::string base =
      "# HELP malware_files_found Number of malware files found in the latest malware scan (0 if "
      "no scan result is present)\n"
      "# TYPE malware_files_found gauge\n"
      "malware_files_found 0\n"
      "# HELP node_alerting_enabled Whether alerting is enabled for this node\n"
      "# TYPE node_alerting_enabled gauge\n"
      "node_alerting_enabled 1\n"
      "# HELP node_cpu_count Number of logical CPUs on the machine\n"
      "# TYPE node_cpu_count gauge\n"
      "node_cpu_count " +
      std::to_string(collector::CpuCountAtStart()) +
      "\n"
      "# HELP node_is_part_of_cluster Whether the node is part of a cluster setup\n"
      "# TYPE node_is_part_of_cluster gauge\n"
      "node_is_part_of_cluster 0\n";
  const std::string offsite =
      "# HELP offsite_backup_last_checked Time in seconds since the offsite backup has been "
      "checked\n"
      "# TYPE offsite_backup_last_checked gauge\n"
      "offsite_backup_last_checked{type=\"filesystem\"} -1\n"
      "offsite_backup_last_checked{type=\"mysql\"} -1\n"
      "# HELP offsite_backup_scrape_success Whether the scrape succeeded for all backup types "
      "(1=success, 0=partial/failed)\n"
      "# TYPE offsite_backup_scrape_success gauge\n"
      "offsite_backup_scrape_success 1\n"
      "# HELP offsite_backup_status Status of the latest offsite backup (1=OK, 0=Not OK)\n"
      "# TYPE offsite_backup_status gauge\n"
      "offsite_backup_status{type=\"filesystem\"} 0\n"
      "offsite_backup_status{type=\"mysql\"} 0\n";
  struct Case {
    const char* common;
    bool offsite;
  } cases[] = {
      {R"({"alerting_enabled":true,"dedicated_hardware":true})", true},
      {R"({"alerting_enabled":true,"dedicated_hardware":false})", false},
      {R"({"alerting_enabled":true})", false},
  };
  // Each case starts a fresh gateway, so dedicated_hardware is read anew each time. A missing key
  // counts as false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.common);
    writeCommon(c.common);
    auto g = exporter::NewGateway(env_, config_);
    ASSERT_TRUE(g) << g.error().message();
    auto router = exporter::SetupRoutes(**g);
    // Flipping the setting after start changes nothing.
    writeCommon(c.offsite ? R"({"alerting_enabled":true})"
                          : R"({"alerting_enabled":true,"dedicated_hardware":true})");
    int status = 0;
    // The offsite block shows -1 for last_checked and 0 for status because no check has recorded a
    // row in this database.
    EXPECT_EQ(serve(router, "GET", "/metrics", &status), base + (c.offsite ? offsite : ""));
    EXPECT_EQ(status, 200);
  }
  // Relative to the working directory set in SetUp: opening the state database wrote the schema
  // there.
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/db/schema.sql"));
}

TEST_F(GatewayTest, BannerRouteAndAccessLog) {
  writeCommon("{}");
  auto g = exporter::NewGateway(env_, config_);
  ASSERT_TRUE(g);
  // Discards the start-up lines so that the first case sees only its own access line.
  newLogLines();
  auto router = exporter::SetupRoutes(**g);
  struct Case {
    std::string method, path;
    int status;
    bool banner;
    std::vector<std::string> log;
  } cases[] = {
      {"GET", "/", 200, true, {"=> GET /"}},
      {"GET", "/anything/else", 200, true, {"=> GET /anything/else"}},
      {"HEAD", "/", 200, true, {"=> HEAD /"}},
      {"GET", "/metrics/", 200, true, {"=> GET /metrics/"}},
      {"GET", "/metrics", 200, false, {}},
      {"POST", "/metrics", 405, false, {}},
      {"DELETE", "/", 405, false, {}},
      {"GET", "//metrics", 307, false, {}},
      // Control bytes of the decoded path are escaped: no forged or broken lines.
      {"GET",
       "/a\r\n2026/01/01 00:00:00 forged",
       200,
       true,
       {"=> GET /a\\x0d\\x0a2026/01/01 00:00:00 forged"}},
      {"GET",
       "/nul\0tab"s + "\tesc\x1b del\x7f",
       200,
       true,
       {"=> GET /nul\\x00tab\\x09esc\\x1b del\\x7f"}},
      // Everything else as decoded: blanks, backslashes, quotes, UTF-8 and stray high bytes.
      {"GET", "/caf\xc3\xa9 \\x41 \"q\" \xff", 200, true, {"=> GET /caf\xc3\xa9 \\x41 \"q\" \xff"}},
  };
  // Each case checks the status, whether the body is exactly the banner, and the log lines the
  // request added. Only the banner handler logs, so the /metrics, 405 and 307 answers add nothing.
  // "/metrics/" is no exact match for "GET /metrics" and gets the banner.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    int status = 0;
    std::string body = serve(router, c.method, c.path, &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body == exporter::kBanner, c.banner);
    EXPECT_EQ(newLogLines(), c.log);
  }
  // The banner length stated in gateway.h, kept in step with the text.
  EXPECT_EQ(exporter::kBanner.size(), 77u);
}

// Both ways a banner can fail to reach the client are logged: a write that fails at once,
// and a response that the server could not send afterwards.
TEST_F(GatewayTest, BannerWriteFailureIsLogged) {
  // Keeps the callback instead of acting on it, so the test can report a late send failure itself
  // after HandleRequest has returned.
  class LateFailingWriter : public RecordingWriter {
   public:
    void OnWriteError(std::function<void(const platform::Error&)> f) override {
      failed = std::move(f);
    }
    std::function<void(const platform::Error&)> failed;
  };
  writeCommon("{}");
  auto g = exporter::NewGateway(env_, config_);
  ASSERT_TRUE(g);
  ServerRequest r;
  r.method = "GET";
  r.path = "/";
  const std::string error = "write tcp 127.0.0.1:19900->127.0.0.1:5555: write: Broken pipe";
  struct Case {
    const char* what;
    bool fail_at_once;
  } cases[] = {{"write fails", true}, {"send fails later", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LateFailingWriter w;
    // fail_with makes the write fail at once. The other case leaves it empty, so the write
    // succeeds and only the later callback reports a failure.
    if (c.fail_at_once) w.fail_with = error;
    // The log offset before the request, so only this request's lines are compared.
    const size_t before = env_.log().size();
    (*g)->HandleRequest(w, r);
    if (!c.fail_at_once) {
      EXPECT_EQ(w.body, exporter::kBanner);
      ASSERT_TRUE(w.failed);
      // Plays the server reporting a failed send once the handler is done.
      w.failed(platform::Error(error));
    }
    // The access line, then the failure.
    std::string log = env_.log().substr(before);
    EXPECT_EQ(log, "=> GET /\nError writing response: " + error + "\n");
  }
}

}  // namespace
