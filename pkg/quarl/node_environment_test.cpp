#include "quarl/node_environment.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
  EXPECT_TRUE(ParseRoles("null")->empty());
  for (const char* bad :
       {R"(["a",1])", "[\"\xe9\",1]", R"([true])", R"([[]])", R"({"a":"b"})", "", "[] []"}) {
    EXPECT_FALSE(ParseRoles(bad)) << bad;
  }
}

class NodeEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quarl_env_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    env_.ConfigBaseDir = dir_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }

  // Runs HasRole in a child process (it may end the process) and returns its exit status,
  // the result as 10/11, and what it wrote on standard error.
  std::pair<int, std::string> hasRoleInChild(const std::string& role) {
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(pipefd[1], STDERR_FILENO);
      _exit(env_.HasRole(role) ? 11 : 10);
    }
    close(pipefd[1]);
    std::string err;
    char buf[1024];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WEXITSTATUS(status), err};
  }

  std::string dir_;
  NodeEnvironment env_;
};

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
}

TEST_F(NodeEnvironmentTest, HasRole) {
  write("roles.json", R"(["web","MysqlMaster","mysqlmaster "])");
  EXPECT_EQ(hasRoleInChild("mysqlmaster").first, 10);
  write("roles.json", R"(["web","mysqlmaster"])");
  EXPECT_EQ(hasRoleInChild("mysqlmaster").first, 11);
  write("roles.json", "[]");
  EXPECT_EQ(hasRoleInChild("mysqlmaster").first, 10);
}

TEST_F(NodeEnvironmentTest, HasRoleEndsProcessWhenRolesUnreadable) {
  auto [status, err] = hasRoleInChild("mysqlmaster");
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(err.ends_with("Error getting roles: failed to read roles file: open " + dir_ +
                            "/roles.json: No such file or directory\n"))
      << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1);  // one line
  write("roles.json", "[\"web\",");
  std::tie(status, err) = hasRoleInChild("mysqlmaster");
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("Error getting roles: failed to parse roles file: "), std::string::npos);
}

}  // namespace
}  // namespace quarl
