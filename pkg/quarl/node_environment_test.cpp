/*
 * Checks the decoding of common.json and roles.json from text, then the NodeEnvironment readers
 * over real files in a temporary directory. The table cases show key matching, merging of
 * duplicate members, skipping of unknown members, integer range limits, replacement of invalid
 * text and rejection of trailing input. The fixture tests check how read, parse and missing-file
 * failures are each reported.
 */
#include "quarl/node_environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "platform/testing/temp_dir.h"

namespace quarl {
namespace {

TEST(CommonConfigTest, Parse) {
  struct {
    const char* text;
    bool ok;
    bool alerting;
    bool dedicated;
    bool cluster;
    int64_t cluster_id;
    // Defaulted to empty so cases without a tag check that the field stays empty.
    std::string tag = "";
  } cases[] = {
      {R"({"alerting_enabled":true,"dedicated_hardware":true,"cluster":{"id":4,"name":"c","type":"t"},"tag":"x"})",
       true, true, true, true, 4, "x"},
      {R"({"cluster":{}})", true, false, false, true, 0},
      {R"({"cluster":null})", true, false, false, false, 0},
      {R"({"alerting_enabled":false})", true, false, false, false, 0},
      {R"({"Alerting_Enabled":true,"extra":[1,{"a":2}]})", true, true, false, false, 0},
      {"null", true, false, false, false, 0},
      {R"({"alerting_enabled":"true"})", false, false, false, false, 0},
      {R"({"cluster":{"id":1.5}})", false, false, false, false, 0},
      {R"({"cluster":[]})", false, false, false, false, 0},
      {R"({"tag":3})", false, false, false, false, 0},
      {"{\"tag\":\"caf\xe9\",\"alerting_enabled\":true}", true, true, false, false, 0,
       "caf\xef\xbf\xbd"},
      {R"({"cluster":{"name":"\udc00"},"tag":"n\ud800"})", true, false, false, true, 0,
       "n\xef\xbf\xbd"},
      {"{\"tag\":\"caf\xe9\",\"alerting_enabled\":\"true\"}", false, false, false, false, 0},
      {"", false, false, false, false, 0},
      {"{} x", false, false, false, false, 0},
      {R"({"alerting_enabled":true,"alerting_enabled":null,"cluster":{"id":1},"cluster":{"name":"n"}})",
       true, true, false, true, 1},
      {R"({"cluster":{"id":-9223372036854775808}})", true, false, false, true, INT64_MIN},
      {R"({"cluster":{"id":9223372036854775808}})", false, false, false, false, 0},
      {R"({"cluster":{"id":1e3}})", false, false, false, false, 0},
      {R"({"extra":1e400,"more":123456789012345678901234567890,"alerting_enabled":true})", true,
       true, false, false, 0},
      {R"({"tag":1,})", false, false, false, false, 0},
  };
  for (const auto& c : cases) {
    auto cc = ParseCommonConfig(c.text);
    ASSERT_EQ(cc.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(cc->AlertingEnabled, c.alerting) << c.text;
    EXPECT_EQ(cc->DedicatedHardware, c.dedicated) << c.text;
    EXPECT_EQ(cc->Cluster.has_value(), c.cluster) << c.text;
    if (cc->Cluster) {
      EXPECT_EQ(cc->Cluster->ID, c.cluster_id) << c.text;
    }
    EXPECT_EQ(cc->Tag, c.tag) << c.text;
  }
}

TEST(RolesTest, Parse) {
  EXPECT_EQ(*ParseRoles(R"(["web","mysqlmaster"])"),
            (std::vector<std::string>{"web", "mysqlmaster"}));
  EXPECT_EQ(
      *ParseRoles("[\"mysql\\udc00master\",\"r\xf6le\",\"mysqlmaster\"]"),
      (std::vector<std::string>{"mysql\xef\xbf\xbdmaster", "r\xef\xbf\xbdle", "mysqlmaster"}));
  EXPECT_TRUE(ParseRoles("[]")->empty());
  // A null document gives an empty list; the bad cases cover non-string items, nested arrays, an
  // object, empty input and trailing text.
  EXPECT_TRUE(ParseRoles("null")->empty());
  for (const char* bad :
       {R"(["a",1])", "[\"\xe9\",1]", R"([true])", R"([[]])", R"({"a":"b"})", "", "[] []"}) {
    EXPECT_FALSE(ParseRoles(bad)) << bad;
  }
}

class NodeEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    env_.ConfigBaseDir = dir_;
  }
  void write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(tmp_.Write(name, text));
  }

  platform::testing::TempDir tmp_{"quarl_env_test"};
  std::string dir_;
  NodeEnvironment env_;
};

// Members that are not read may nest deeper than any tree of the document could be built.
TEST(CommonConfigTest, DeepNestingInUnknownMembers) {
  std::string text = R"({"extra":)" + std::string(100000, '[') + std::string(100000, ']') +
                     R"(,"alerting_enabled":true})";
  auto cc = ParseCommonConfig(text);
  ASSERT_TRUE(cc) << cc.error().message();
  EXPECT_TRUE(cc->AlertingEnabled);
  auto cut = ParseCommonConfig(text.substr(0, 150000));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "unexpected end of JSON input");
}

TEST_F(NodeEnvironmentTest, CommonConfigErrors) {
  auto missing = env_.GetCommonConfig();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to read common config file: open " + dir_ +
                                           "/common.json: No such file or directory");
  write("common.json", R"({"alerting_enabled":"true"})");
  auto bad = env_.GetCommonConfig();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to parse common config file: "));
  write("common.json", R"({"dedicated_hardware":true})");
  EXPECT_TRUE(env_.GetCommonConfig()->DedicatedHardware);

  // Replacing the file with a directory lets open succeed but makes read fail, so the error is
  // reported as a read failure from read, not open.
  ASSERT_EQ(::unlink((dir_ + "/common.json").c_str()), 0);
  ASSERT_EQ(::mkdir((dir_ + "/common.json").c_str(), 0755), 0);
  auto directory = env_.GetCommonConfig();
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(),
            "failed to read common config file: read " + dir_ + "/common.json: Is a directory");
}

// Matching is exact: a different case or a trailing space does not count as the role.
TEST_F(NodeEnvironmentTest, HasRole) {
  struct {
    const char* roles;
    bool want;
  } cases[] = {
      {R"(["web","MysqlMaster","mysqlmaster "])", false},
      {R"(["web","mysqlmaster"])", true},
      {"[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roles);
    write("roles.json", c.roles);
    auto got = env_.HasRole("mysqlmaster");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(NodeEnvironmentTest, HasRoleFailsWhenRolesUnreadable) {
  auto missing = env_.HasRole("mysqlmaster");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to read roles file: open " + dir_ + "/roles.json: No such file or directory");
  // The wrapped error keeps its not-exist kind, so callers can still tell a missing file from a
  // damaged one.
  EXPECT_TRUE(missing.error().Is(platform::ErrorKind::kNotExist));
  write("roles.json", "[\"web\",");
  auto bad = env_.HasRole("mysqlmaster");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to parse roles file: "))
      << bad.error().message();
}

}  // namespace
}  // namespace quarl
