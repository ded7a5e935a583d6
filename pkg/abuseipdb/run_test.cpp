/*
 * Runs whole passes of Run against a fake world: the list comes from a fake HTTP exchange, nginx
 * is found or not by a fake path lookup, and each command's outcome is taken from outcomes_ by its
 * exact line. A test sets body_, fetch_error_, nginx_installed_ and outcomes_, calls run(), then
 * checks the returned error text, the lines logged by that pass alone, the commands sent, and
 * which of the two files exist. Because the fixture keeps the temp folder between calls within a
 * test, later runs in one test see the files earlier runs wrote.
 */
#include "abuseipdb/run.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "abuseipdb/abuseipdb.h"
#include "abuseipdb/nginx.h"
#include "platform/base/file.h"
#include "platform/testing/fake_env.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/testdata.h"

namespace abuseipdb {
namespace {

platform::Status exitStatus(int code) {
  return platform::Fail(
      platform::Error("exit status " + std::to_string(code), platform::ErrorKind::kExit, code));
}

// One pass against a fake world: the list served by a fake HTTP exchange, nft and nginx
// answered by prepared outcomes, the two files in a fresh folder.
class RunTest : public ::testing::Test {
 protected:
  // Both file paths lie in a fresh temp folder, so each test starts with neither file on disk.
  void SetUp() override {
    env_.root = tmp_.path();
    config_.QuorvaneApi.BaseUrl = "http://api.test";
    config_.BadIpBlocklist.ListFilePath = tmp_.File("bad_ip_list.nft");
    config_.BadIpBlocklist.NginxBlocklistPath = tmp_.File("blocklist.conf");
    env_.http =
        [this](
            const platform::http::Request& request) -> platform::Result<platform::http::Response> {
      // Run must build the list URL from the configured base URL.
      EXPECT_EQ(request.url, "http://api.test/v2/ip-block-list/list-ips/");
      if (!fetch_error_.empty()) return platform::Fail(fetch_error_);
      platform::http::Response response;
      response.status = 200;
      response.status_text = "200 OK";
      response.body = body_;
      return response;
    };
    env_.look_path = [this](std::string_view name) -> platform::Result<std::string> {
      EXPECT_EQ(name, "nginx");
      if (!nginx_installed_) return platform::Fail("exec: \"nginx\": executable file not found");
      return "/usr/sbin/nginx";
    };
    // A command with no entry in outcomes_ gets a default ProcessOutput, which Run treats as
    // success; a test only lists the commands that must answer otherwise.
    env_.run = [this](const platform::Command& cmd, platform::Capture) {
      std::string line = cmd.name;
      for (const auto& a : cmd.args) line += " " + a;
      commands_.push_back(line);
      platform::ProcessOutput out;
      if (auto it = outcomes_.find(line); it != outcomes_.end()) out = it->second;
      return out;
    };
  }

  // Runs once, giving the error's text ("" on success); clears the recorded commands first.
  std::string run(bool dry_run = false) {
    commands_.clear();
    // env_.log() grows across runs, so the offset lets logged() return only this pass's lines.
    log_before_ = env_.log().size();
    auto s = abuseipdb::Run(config_, dry_run, env_);
    return s ? "" : s.error().message();
  }
  // The lines logged by the last run.
  std::string logged() const { return env_.log().substr(log_before_); }
  // True when the file can be read, so a path in a missing folder counts as absent.
  bool exists(const std::string& path) const { return platform::ReadFile(path).has_value(); }
  std::string nftPath() const { return config_.BadIpBlocklist.ListFilePath; }
  std::string nginxPath() const { return config_.BadIpBlocklist.NginxBlocklistPath; }

  platform::testing::TempDir tmp_{"abuseipdb_run"};
  platform::testing::FakeEnv env_;
  quarl::Config config_;
  // Four entries, three of them the same: the logs expect 4, because Run counts before
  // de-duplication.
  std::string body_ = "192.0.2.1, 192.0.2.1,198.51.100.7,192.0.2.1";
  std::string fetch_error_;
  bool nginx_installed_ = true;
  std::map<std::string, platform::ProcessOutput> outcomes_;
  std::vector<std::string> commands_;
  size_t log_before_ = 0;
};

// The command the enforcement check sends; the second run of DecisionsAcrossRuns shows it is the
// only one when both files are unchanged.
const char kListChain[] = "nft -j list chain inet filter quorvane_abuseipdb_chain";

TEST_F(RunTest, DryRunChangesNothing) {
  struct Case {
    const char* name;
    std::string body;
    bool nginx;
    std::string want;
  } cases[] = {
      {"repeats counted", "192.0.2.1, 192.0.2.1,198.51.100.7,192.0.2.1", true,
       "DRY RUN - Not updating real configurations. Would have blocked 4 bad IPs in the firewall "
       "and nginx blocklist.\n"},
      {"empty list", "2001:db8::1", true,
       "DRY RUN - Not updating real configurations. Would have blocked 0 bad IPs in the firewall "
       "and nginx blocklist.\n"},
      {"nginx missing", "192.0.2.1", false,
       "DRY RUN - Not updating real configurations. Would have blocked 1 bad IPs in the firewall "
       "and nginx blocklist.\n"},
  };
  // The dry-run line is logged with the parsed count even for 0 and without nginx, since the
  // dry-run branch comes before the empty-list check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    body_ = c.body;
    nginx_installed_ = c.nginx;
    EXPECT_EQ(run(/*dry_run=*/true), "");
    EXPECT_EQ(logged(), c.want);
    EXPECT_TRUE(commands_.empty());
    EXPECT_FALSE(exists(nftPath()));
    EXPECT_FALSE(exists(nginxPath()));
  }
}

TEST_F(RunTest, FetchFailureEndsTheRun) {
  fetch_error_ = "Get \"http://api.test/v2/ip-block-list/list-ips/\": connection refused";
  // A fetch error is given back unchanged whether or not it is a dry run, before any log line,
  // command or file.
  for (bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run);
    EXPECT_EQ(run(dry_run), fetch_error_);
    EXPECT_EQ(logged(), "");
    EXPECT_TRUE(commands_.empty());
  }
}

TEST_F(RunTest, EmptyListTouchesNothing) {
  // Neither entry parses to an address, so the count is 0 and no file is written.
  body_ = "2001:db8::1, not an address,";
  EXPECT_EQ(run(), "");
  EXPECT_EQ(logged(), "No bad IPs found, not updating the blocklist in the firewall.\n");
  EXPECT_TRUE(commands_.empty());
  EXPECT_FALSE(exists(nftPath()));
  EXPECT_FALSE(exists(nginxPath()));
}

// Successive runs over the same list: first both files are new, then unchanged.
TEST_F(RunTest, DecisionsAcrossRuns) {
  // First pass: the ruleset file is new, so the enforcement check is skipped, nft loads it, and
  // the new map makes nginx test and reload.
  EXPECT_EQ(run(), "");
  EXPECT_EQ(logged(),
            "Blocklist changed, applied new ruleset with 4 bad IPs in the firewall.\n"
            "Nginx blocklist changed, reloaded nginx with 4 bad IPs.\n");
  EXPECT_EQ(commands_,
            (std::vector<std::string>{"nft -f " + nftPath(), "nginx -t", "nginx -s reload"}));

  // With the recorded listing the chain counts as enforced, so the unchanged ruleset is left alone
  // and only the check command runs.
  outcomes_[kListChain].output = platform::testing::Testdata("abuseipdb", "nft-list-chain.json");
  EXPECT_EQ(run(), "");
  EXPECT_EQ(logged(),
            "Blocklist file unchanged and enforced, not touching the firewall.\n"
            "Nginx blocklist unchanged, not reloading nginx.\n");
  EXPECT_EQ(commands_, (std::vector<std::string>{kListChain}));

  // A failing listing counts as not enforced, so the unchanged file is loaded again while nginx
  // stays untouched.
  outcomes_[kListChain].status = exitStatus(1);  // the chain is gone
  EXPECT_EQ(run(), "");
  EXPECT_EQ(logged(),
            "Blocklist file unchanged but not enforced, re-applied the ruleset.\n"
            "Nginx blocklist unchanged, not reloading nginx.\n");
  EXPECT_EQ(commands_, (std::vector<std::string>{kListChain, "nft -f " + nftPath()}));
}

// The body mixes plain, IPv4-mapped and repeated addresses plus IPv6 entries, so the shared sort
// and dotted conversion must match what each writer produces alone.
TEST_F(RunTest, FilesMatchTheWritersOnTheirOwn) {
  // The pass sorts the list once for both files; each writer on its own sorts its own copy.
  body_ =
      "198.51.100.7,::ffff:192.0.2.9, 192.0.2.10,0:0:0:0:0:ffff:198.51.100.7,192.0.2.9,"
      "::FFFF:C000:20A,2001:db8::1,::ffff:0:0,192.0.2.10";
  EXPECT_EQ(run(), "");
  quarl::Config alone = config_;
  alone.BadIpBlocklist.ListFilePath = tmp_.File("alone.nft");
  alone.BadIpBlocklist.NginxBlocklistPath = tmp_.File("alone.conf");
  // Each writer gets its own freshly parsed list, as it would outside Run.
  ASSERT_TRUE(CreateBlocklistFileOnDisk(alone, ParseBlocklistResponse(body_), env_));
  ASSERT_TRUE(CreateNginxBlocklistFileOnDisk(alone, ParseBlocklistResponse(body_), env_));
  EXPECT_EQ(platform::ReadFile(nftPath()).value_or("missing"),
            platform::ReadFile(alone.BadIpBlocklist.ListFilePath).value_or(""));
  EXPECT_EQ(platform::ReadFile(nginxPath()).value_or("missing"),
            platform::ReadFile(alone.BadIpBlocklist.NginxBlocklistPath).value_or(""));
}

TEST_F(RunTest, WithoutNginxTheFirewallStepStillRuns) {
  nginx_installed_ = false;
  EXPECT_EQ(run(), "");
  EXPECT_EQ(logged(),
            "Blocklist changed, applied new ruleset with 4 bad IPs in the firewall.\n"
            "Nginx not found, skipping nginx blocklist.\n");
  EXPECT_EQ(commands_, (std::vector<std::string>{"nft -f " + nftPath()}));
  EXPECT_TRUE(exists(nftPath()));
  EXPECT_FALSE(exists(nginxPath()));
}

TEST_F(RunTest, FailuresStopAtTheirStep) {
  // nft cannot load the file: nginx is left alone.
  outcomes_["nft -f " + nftPath()] = {"broken\n", "", exitStatus(1)};
  EXPECT_EQ(run(), "nft -f " + nftPath() + ": exit status 1\nbroken\n");
  EXPECT_EQ(logged(), "");
  EXPECT_EQ(commands_, (std::vector<std::string>{"nft -f " + nftPath()}));
  // The firewall step failed first, so the nginx map is never written.
  EXPECT_FALSE(exists(nginxPath()));

  // nginx rejects the map: the firewall step is done and logged, nothing is reloaded.
  outcomes_.clear();
  // The ruleset file is unchanged from the first attempt, and the cleared outcomes make the
  // listing empty, so the ruleset counts as not enforced and is loaded again before nginx rejects
  // the new map.
  outcomes_["nginx -t"] = {"bad map\n", "", exitStatus(1)};
  EXPECT_EQ(run(), "nginx -t: exit status 1\nbad map\n");
  EXPECT_EQ(logged(), "Blocklist file unchanged but not enforced, re-applied the ruleset.\n");
  EXPECT_EQ(commands_, (std::vector<std::string>{kListChain, "nft -f " + nftPath(), "nginx -t"}));

  // A file that cannot be written.
  config_.BadIpBlocklist.ListFilePath = tmp_.File("nodir/bad_ip_list.nft");
  std::string error = run();
  EXPECT_TRUE(error.starts_with("open " + tmp_.File("nodir/.bad_ip_list.nft.tmp"))) << error;
  EXPECT_EQ(logged(), "");
  EXPECT_TRUE(commands_.empty());
}

}  // namespace
}  // namespace abuseipdb
