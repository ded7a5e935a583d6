/*
 * Drives RulesetEnforced, ruleDropsSet and ApplyBlocklist through a fake command runner that
 * records each command line and capture mode and answers with a preset output and status. The
 * listing cases pin the enforcement rules: the last chain object's hook must be exactly "input",
 * one rule's statements must both reference the set (through a match saddr or right set object, or
 * an "@name" string) and carry a drop member, and a chain or rule member that fails to decode
 * makes the whole check false.
 */
#include "abuseipdb/nft_kernel.h"

#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "abuseipdb/abuseipdb.h"
#include "abuseipdb/abuseipdb_internal.h"
#include "platform/testing/fake_env.h"
#include "platform/testing/testdata.h"

namespace abuseipdb {
namespace {

// Reads a recorded file from the package's test data.
std::string testdata(std::string_view name) {
  return platform::testing::Testdata("abuseipdb", name);
}

// Runs the package's commands through a fake nft for one test.
class NftFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records each command as its name and arguments joined by spaces, with its capture mode, and
    // answers with whatever output_ and status_ hold at the time of the call.
    env_.run = [this](const platform::Command& cmd, platform::Capture capture) {
      commands_.push_back(cmd.name);
      for (const auto& a : cmd.args) commands_.back() += " " + a;
      captures_.push_back(capture);
      platform::ProcessOutput out;
      out.output = output_;
      out.status = status_;
      return out;
    };
  }

  // Sets the listing the fake nft prints, then runs the check with config_'s names.
  bool enforced(const std::string& listing) {
    output_ = listing;
    return RulesetEnforced(config_, env_);
  }

  platform::testing::FakeEnv env_;
  quarl::Config config_;
  std::string output_;
  // Default-constructed it is success; tests assign a failure to make the fake command fail.
  platform::Status status_;
  std::vector<std::string> commands_;
  std::vector<platform::Capture> captures_;
};

// A metainfo object has neither a chain nor a rule member and is passed over.
const char kMeta[] = R"({"metainfo": {"version": "1.0.6", "json_schema_version": 1}})";
// Only the hook member of a chain is read; family, table and name play no part.
const char kInput[] =
    R"({"chain": {"family": "inet", "table": "filter", "name": "quorvane_abuseipdb_chain", "hook": "input"}})";
const char kForward[] = R"({"chain": {"name": "quorvane_abuseipdb_chain", "hook": "forward"}})";
// The drop statement's value is null; the member being present is enough, and the counter
// statement between is ignored.
const char kDropRule[] =
    R"({"rule": {"expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}}, "right": "@quorvane_abuseipdb_set"}}, {"counter": {"packets": 0, "bytes": 0}}, {"drop": null}]}})";

// Wraps the objects in the listing's {"nftables": [...]} frame, separated by commas.
std::string listing(std::initializer_list<std::string> objects) {
  std::string out = R"({"nftables": [)";
  bool first = true;
  for (const auto& o : objects) {
    out += (first ? "" : ", ") + o;
    first = false;
  }
  return out + "]}\n";
}

// Builds a rule object around the given expr text, which may be any JSON.
std::string rule(const std::string& expr) { return R"({"rule": {"expr": )" + expr + "}}"; }

TEST_F(NftFake, Listings) {
  // Records match keys without regard to case, so "NFTables" and "HOOK" still count, while map
  // members are exact, so a "Chain" member is no chain and "Input" no input hook. A null chain or
  // null hook leaves the hook empty and unhooks the chain if it comes last; a hook that is no
  // string, a rule member that is no object or an object that is no map fails the whole check,
  // while a null object or a bad expr only skips that entry.
  struct Case {
    std::string name;
    std::string output;
    // A rule counts only if one expr holds both the set reference and a drop, in either order; a
    // repeated member counts with its last value, so a right of "@x" after the set name hides it.
    bool want;
  } cases[] = {
      {"recorded listing", testdata("nft-list-chain.json"), true},
      {"recorded after empty file", testdata("nft-list-chain-after-empty-file.json"), true},
      {"recorded after drops", testdata("nft-list-chain-after-drops.json"), true},
      {"meta, input chain, drop rule", listing({kMeta, kInput, kDropRule}), true},
      {"not json", "Error: No such file or directory\n", false},
      {"empty output", "", false},
      {"no nftables member", R"({"other": []})", false},
      {"empty nftables", R"({"nftables": []})", false},
      {"nftables null", R"({"nftables": null})", false},
      {"nftables not a list", R"({"nftables": {}})", false},
      {"top level a list", "[]", false},
      {"comment not UTF-8",
       listing({kInput,
                "{\"rule\": {\"comment\": \"caf\xe9 \\udc00\", \"expr\": [{\"match\": {\"right\": "
                "\"@quorvane_abuseipdb_set\"}}, {\"drop\": null}]}}"}),
       true},
      {"key in other case", R"({"NFTables": [)" + std::string(kInput) + ", " + kDropRule + "]}",
       true},
      {"forward hook", listing({kMeta, kForward, kDropRule}), false},
      {"input then forward", listing({kInput, kForward, kDropRule}), false},
      {"forward then input", listing({kForward, kInput, kDropRule}), true},
      {"rule before chain", listing({kDropRule, kInput}), true},
      {"no rules", listing({kMeta, kInput}), false},
      {"rule only", listing({kDropRule}), false},
      {"hook key in other case", listing({R"({"chain": {"HOOK": "input"}})", kDropRule}), true},
      {"hook null", listing({R"({"chain": {"hook": null}})", kDropRule}), false},
      {"chain null", listing({kInput, R"({"chain": null})", kDropRule}), false},
      {"hook of other case", listing({R"({"chain": {"hook": "Input"}})", kDropRule}), false},
      {"Chain member is not a chain", listing({R"({"Chain": {"hook": "input"}})", kDropRule}),
       false},
      {"chain and rule in one object",
       listing(
           {R"({"chain": {"hook": "input"}, "rule": {"expr": [{"match": {"right": "@quorvane_abuseipdb_set"}}, {"drop": null}]}})"}),
       true},
      {"accept verdict",
       listing({kInput,
                rule(R"([{"match": {"right": "@quorvane_abuseipdb_set"}}, {"accept": null}])")}),
       false},
      {"drop before match",
       listing(
           {kInput, rule(R"([{"drop": null}, {"match": {"right": "@quorvane_abuseipdb_set"}}])")}),
       true},
      {"drop with a value",
       listing({kInput,
                rule(R"([{"match": {"right": "@quorvane_abuseipdb_set"}}, {"drop": {"x": 1}}])")}),
       true},
      {"right in other case",
       listing(
           {kInput, rule(R"([{"match": {"right": "@Quorvane_abuseipdb_set"}}, {"drop": null}])")}),
       false},
      {"right without @",
       listing(
           {kInput, rule(R"([{"match": {"right": "quorvane_abuseipdb_set"}}, {"drop": null}])")}),
       false},
      {"right object with set",
       listing(
           {kInput,
            rule(R"([{"match": {"right": {"set": "quorvane_abuseipdb_set"}}}, {"drop": null}])")}),
       true},
      {"right object other set",
       listing({kInput, rule(R"([{"match": {"right": {"set": "other"}}}, {"drop": null}])")}),
       false},
      {"right object set not a string",
       listing(
           {kInput,
            rule(
                R"([{"match": {"right": {"set": ["quorvane_abuseipdb_set"]}}}, {"drop": null}])")}),
       false},
      {"saddr with set, right other",
       listing(
           {kInput,
            rule(
                R"([{"match": {"saddr": {"set": "quorvane_abuseipdb_set"}, "right": "@x"}}, {"drop": null}])")}),
       true},
      {"saddr other, right names set",
       listing(
           {kInput,
            rule(
                R"([{"match": {"saddr": {"set": "x"}, "right": "@quorvane_abuseipdb_set"}}, {"drop": null}])")}),
       true},
      {"saddr a string",
       listing(
           {kInput, rule(R"([{"match": {"saddr": "@quorvane_abuseipdb_set"}}, {"drop": null}])")}),
       false},
      {"match not an object",
       listing({kInput, rule(R"([{"match": "@quorvane_abuseipdb_set"}, {"drop": null}])")}), false},
      {"repeated right, last wins",
       listing(
           {kInput,
            rule(
                R"([{"match": {"right": "@quorvane_abuseipdb_set", "right": "@x"}}, {"drop": null}])")}),
       false},
      {"set and drop in different rules",
       listing({kInput,
                rule(R"([{"match": {"right": "@quorvane_abuseipdb_set"}}, {"accept": null}])"),
                rule(R"([{"drop": null}])")}),
       false},
      {"rule without expr, then a good rule",
       listing({kInput, R"({"rule": {"handle": 3}})", kDropRule}), true},
      {"expr not a list, then a good rule", listing({kInput, rule(R"({"drop": null})"), kDropRule}),
       true},
      {"expr list of strings, then a good rule", listing({kInput, rule(R"(["drop"])"), kDropRule}),
       true},
      {"expr null", listing({kInput, rule("null")}), false},
      {"rule member a string", listing({kInput, R"({"rule": "x"})", kDropRule}), false},
      {"hook a number", listing({R"({"chain": {"hook": 1}})", kInput, kDropRule}), false},
      {"object not a map", listing({kInput, "1", kDropRule}), false},
      {"null object", listing({kInput, "null", kDropRule}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(enforced(c.output), c.want);
  }
  // Every case ran the same command; the first shows the default chain name and stdout-only
  // capture, so nft's messages on stderr never mix into the JSON.
  ASSERT_FALSE(commands_.empty());
  EXPECT_EQ(commands_[0], "nft -j list chain inet filter quorvane_abuseipdb_chain");
  EXPECT_EQ(captures_[0], platform::Capture::kStdout);
}

TEST_F(NftFake, ConfiguredNames) {
  // Other names: the listing command must use c2, and the set reference must name s2.
  config_.BadIpBlocklist.NftChainName = "c2";
  config_.BadIpBlocklist.NftFilterName = "s2";
  // The default drop rule names the default set, which no longer counts.
  EXPECT_FALSE(enforced(listing({kInput, kDropRule})));
  EXPECT_TRUE(
      enforced(listing({kInput, rule(R"([{"match": {"right": "@s2"}}, {"drop": null}])")})));
  EXPECT_EQ(commands_.back(), "nft -j list chain inet filter c2");
}

// A failing nft gives false even though its output is a listing that would pass.
TEST_F(NftFake, FailingListingIsNotEnforced) {
  status_ = platform::Fail(platform::Error("exit status 1", platform::ErrorKind::kExit, 1));
  EXPECT_FALSE(enforced(testdata("nft-list-chain.json")));
}

TEST(RuleDropsSetTest, Texts) {
  // The text overload parses first: "" and "[" do not parse, "[1]" is a list holding a non-map,
  // "[]" has neither reference nor drop.
  EXPECT_TRUE(ruleDropsSet(R"([{"match": {"right": "@s"}}, {"drop": null}])", "s"));
  EXPECT_FALSE(ruleDropsSet("", "s"));
  EXPECT_FALSE(ruleDropsSet("[", "s"));
  EXPECT_FALSE(ruleDropsSet("[1]", "s"));
  EXPECT_FALSE(ruleDropsSet("[]", "s"));
}

TEST_F(NftFake, ApplyBlocklistErrors) {
  config_.BadIpBlocklist.ListFilePath = "/x/bad_ip_list.nft";
  // With the default success status the load succeeds, running nft -f on the path with both
  // streams captured together.
  EXPECT_TRUE(ApplyBlocklist(config_, env_));
  EXPECT_EQ(commands_.back(), "nft -f /x/bad_ip_list.nft");
  EXPECT_EQ(captures_.back(), platform::Capture::kCombined);

  output_ = testdata("nft-f-missing-file.txt");
  status_ = platform::Fail(platform::Error("exit status 1", platform::ErrorKind::kExit, 1));
  auto s = ApplyBlocklist(config_, env_);
  ASSERT_FALSE(s);
  // The message is the command, the runner's message, then the captured output on its own line.
  EXPECT_EQ(s.error().message(), "nft -f /x/bad_ip_list.nft: exit status 1\n" + output_);
  // The runner's error is kept as cause, so its kind is still seen through the wrapper.
  EXPECT_TRUE(s.error().Is(platform::ErrorKind::kExit));
}

// With nft missing from the search path: the runner's not-found error, nothing captured.
TEST(NftMissingTest, ApplyFailsAndListingIsNotEnforced) {
  quarl::Config config;
  platform::testing::FakeEnv env;
  // Every command fails as if nft could not be found, with empty output.
  env.run = [](const platform::Command& command, platform::Capture) -> platform::ProcessOutput {
    return {"", "",
            platform::Fail(platform::Error("exec: \"" + command.name +
                                           "\": executable file not found in $PATH"))};
  };
  auto s = ApplyBlocklist(config, env);
  bool enforced = RulesetEnforced(config, env);
  ASSERT_FALSE(s);
  // The default ruleset path shows in the message; with no output the message ends in the newline.
  EXPECT_EQ(
      s.error().message(),
      "nft -f /etc/quorvane/bad_ip_list.nft: exec: \"nft\": executable file not found in $PATH\n");
  // The listing check simply gives false when nft cannot be run.
  EXPECT_FALSE(enforced);
}

}  // namespace
}  // namespace abuseipdb
