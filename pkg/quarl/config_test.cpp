/*
 * Tests of the TOML settings loader: the defaults, each key, two files applied in turn, string
 * decoding, path handling, and where the node and user files are looked up. A fixture gives every
 * test a scratch directory and a fake environment whose root is that directory. Files are written
 * into the directory and handed to ApplyTomlConfig, or text goes straight to ApplyTomlText.
 * NewConfig and NodeConfigSources are then checked against the same root.
 */
#include "quarl/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/testing/fake_env.h"
#include "platform/testing/temp_dir.h"

namespace quarl {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  // Pointing the fake root at the scratch directory makes NewConfig look for node files there and
  // not under the real root.
  void SetUp() override { env_.root = dir_; }
  // Returns the full path even when the write fails, because EXPECT_TRUE does not stop the test;
  // the case then fails on its values.
  std::string write(const std::string& name, const std::string& text) {
    EXPECT_TRUE(tmp_.Write(name, text));
    return tmp_.File(name);
  }

  platform::testing::TempDir tmp_{"quarl_config_test"};
  // Must stay declared after tmp_, since members are built in declaration order and this one reads
  // tmp_.path().
  const std::string dir_ = tmp_.path();
  platform::testing::FakeEnv env_;
};

// A file that does not exist is not an error: every field keeps its built-in default.
TEST_F(ConfigTest, DefaultsWhenNoFile) {
  Config c;
  ApplyTomlConfig(dir_ + "/missing.toml", c, env_);
  EXPECT_EQ(c.ConfigBaseDir, "/etc/quorvane");
  EXPECT_EQ(c.DBPath, "/data/var/statefiles/quorvane.db");
  EXPECT_EQ(c.MetricGate.Host, "localhost");
  EXPECT_EQ(c.MetricGate.Port, 19900);
  EXPECT_EQ(c.OffsiteBackup.MysqlStatusPath, "/data/var/mysql_backup_status.json");
  EXPECT_EQ(c.MalwareScan.ResultPath, "/root/pestwatch.json");
  EXPECT_TRUE(c.QuorvaneApi.BaseUrl.starts_with("https://"));
  EXPECT_EQ(c.QuorvaneApi.BaseUrl.find('/', 8), std::string::npos);  // no path
  EXPECT_EQ(c.BadIpBlocklist.ListFilePath, "/etc/quorvane/bad_ip_list.nft");
  EXPECT_EQ(c.BadIpBlocklist.NftFilterName, "quorvane_abuseipdb_set");
  EXPECT_EQ(c.BadIpBlocklist.NftChainName, "quorvane_abuseipdb_chain");
  EXPECT_EQ(c.BadIpBlocklist.NginxBlocklistPath, "/etc/nginx/blocklist.conf");
  EXPECT_EQ(c.Snagwell.LogPath, "/var/log/snagwell/snagwell.log");
  EXPECT_TRUE(c.Snagwell.Endpoint.starts_with("https://"));
  EXPECT_TRUE(c.Snagwell.Endpoint.ends_with("/v1/scores/ingest"));
  EXPECT_EQ(c.Snagwell.ApiKey, "");
  EXPECT_EQ(c.Snagwell.ChallengeTTL, std::chrono::minutes(30));
}

// Every supported table and key is set once. ConfigBaseDir is checked last because no key in the
// file touches it.
TEST_F(ConfigTest, EveryKeyApplies) {
  Config c;
  ApplyTomlConfig(write("all.toml", R"(
[database]
path = "/srv/state/q.db"
[metric_gate]
host = "0.0.0.0"
port = 9100
[offsite_backup]
mysql_status_path = "/m.json"
[malware_scan]
result_path = "/r.json"
[quorvane_api]
base_url = "http://api.test"
[abuseip_db]
bad_ip_list_path = "/l.nft"
qv_api_set_name = "s"
qv_api_chain_name = "c"
nginx_blocklist_path = "/n.conf"
[snagwell]
log_path = "/s.log"
endpoint = "http://ingest.test/v1/scores/ingest"
api_key = "k"
)"),
                  c, env_);
  EXPECT_EQ(c.DBPath, "/srv/state/q.db");
  EXPECT_EQ(c.MetricGate.Host, "0.0.0.0");
  EXPECT_EQ(c.MetricGate.Port, 9100);
  EXPECT_EQ(c.OffsiteBackup.MysqlStatusPath, "/m.json");
  EXPECT_EQ(c.MalwareScan.ResultPath, "/r.json");
  EXPECT_EQ(c.QuorvaneApi.BaseUrl, "http://api.test");
  EXPECT_EQ(c.BadIpBlocklist.ListFilePath, "/l.nft");
  EXPECT_EQ(c.BadIpBlocklist.NftFilterName, "s");
  EXPECT_EQ(c.BadIpBlocklist.NftChainName, "c");
  EXPECT_EQ(c.BadIpBlocklist.NginxBlocklistPath, "/n.conf");
  EXPECT_EQ(c.Snagwell.LogPath, "/s.log");
  EXPECT_EQ(c.Snagwell.Endpoint, "http://ingest.test/v1/scores/ingest");
  EXPECT_EQ(c.Snagwell.ApiKey, "k");
  EXPECT_EQ(c.ConfigBaseDir, "/etc/quorvane");
}

// Each case applies a "system" file and then a "user" file to the defaults.
TEST_F(ConfigTest, TwoFilesAndTheirRules) {
  // Port is int64_t so a negative expectation such as -1 compares without a narrowing cast.
  struct {
    const char* name;
    const char* system;
    const char* user;
    int64_t port;
    const char* host;
  } cases[] = {
      {"user port 0 keeps system port", "[metric_gate]\nport = 8080\n", "[metric_gate]\nport = 0\n",
       8080, "localhost"},
      {"user wins", "[metric_gate]\nport = 8080\nhost = \"a\"\n",
       "[metric_gate]\nport = 9090\nhost = \"b\"\n", 9090, "b"},
      {"empty host keeps earlier", "[metric_gate]\nhost = \"sys\"\n",
       "[metric_gate]\nhost = \"\"\n", 19900, "sys"},
      {"negative port copied", "", "[metric_gate]\nport = -1\n", -1, "localhost"},
      {"float port drops whole file", "", "[metric_gate]\nhost = \"x\"\nport = 19900.0\n", 19900,
       "localhost"},
      {"quoted port drops whole file", "", "[metric_gate]\nhost = \"x\"\nport = \"8080\"\n", 19900,
       "localhost"},
      {"syntax error in last line drops user file", "[metric_gate]\nport = 8080\n",
       "[metric_gate]\nhost = \"x\"\nport = ", 8080, "localhost"},
      {"key defined twice", "", "[metric_gate]\nhost = \"x\"\nhost = \"y\"\n", 19900, "localhost"},
      {"unknown key and table ignored", "",
       "[metric_gate]\nhost = \"x\"\ncolour = 3\n[other]\ny = {z = 1}\n", 19900, "x"},
      {"capital table and key", "", "[METRIC_GATE]\nHost = \"caps\"\n", 19900, "caps"},
      {"table given as value", "", "metric_gate = 5\n", 19900, "localhost"},
      {"table given as array", "", "[[metric_gate]]\nhost = \"x\"\n", 19900, "localhost"},
      {"inline table", "", "metric_gate = { host = \"inline\" }\n", 19900, "inline"},
      {"host as number", "", "[metric_gate]\nhost = 5\nport = 1\n", 19900, "localhost"},
  };
  // Each case starts from a fresh Config and rewrites both files, so no case sees another's
  // values. The later user file wins key by key. A port of 0 or an empty host leaves the earlier
  // value in place. A wrong value type, a syntax error or a repeated key drops that whole file.
  // Unknown keys and tables are skipped, and table and key names match regardless of case.
  for (const auto& c : cases) {
    Config cfg;
    ApplyTomlConfig(write("system.toml", c.system), cfg, env_);
    ApplyTomlConfig(write("user.toml", c.user), cfg, env_);
    EXPECT_EQ(cfg.MetricGate.Port, c.port) << c.name;
    EXPECT_EQ(cfg.MetricGate.Host, c.host) << c.name;
  }
}

// Non-ASCII text is fine inside strings and comments; elsewhere the file does not decode
// (and the reader must not even look at it).
TEST_F(ConfigTest, NonAsciiText) {
  // Only the host is checked. A refused text leaves it at the default "localhost", which is how
  // the rejected cases show up.
  struct {
    const char* text;
    const char* want_host;
  } cases[] = {
      {"# caf\xc3\xa9\n[metric_gate]\nhost = \"h\xc3\xb4te\"\n", "h\xc3\xb4te"},
      {"[metric_gate]\nhost = 'lit\xc3\xa9ral'\n", "lit\xc3\xa9ral"},
      {"[metric_gate]\nhost = \"\"\"ml\xc3\xa9\"\"\"\n", "ml\xc3\xa9"},
      {"[metric_gate]\nhost = \"\"\"x\"\"\"\"\n", "x\""},
      {"[metric_gate]\n\xc3\xa9 = 1\nhost = \"x\"\n", "localhost"},
      {"[metric_gate]\nhost = \"x\" \xc3\xa9\n", "localhost"},
      {"[metric_gate]\nhost = \"\"\"x\\\n \xc3\xa9\"\"\"\n", "x\xc3\xa9"},
      {"[metric_gate]\nhost = \"\"\"x\\\xc3\xa9\"\"\"\n", "localhost"},
      {"[metric_gate]\nhost = \"\"\"x\"\"\"\"\xc3\xa9\n", "localhost"},
      {"\xef\xb7\xbf[metric_gate]\nhost = \"x\"\n", "localhost"},
      {"\xef\xbb\xbf[metric_gate]\nhost = \"x\"\n", "x"},
      {"\xef\xbb\xbf\xef\xbb\xbf[metric_gate]\nhost = \"x\"\n", "localhost"},
      {"[metric_gate]\n\xef\xbb\xbfhost = \"x\"\n", "localhost"},
      {"[metric_gate]\nhost = \"\"\"a\\  \r\n\n\t \xd0\xb6"
       "b\"\"\"\n",
       "a\xd0\xb6"
       "b"},
      {"[metric_gate]\nhost = \"\"\"x\\\n\xe2\xba\x80\"\"\"\n", "x\xe2\xba\x80"},
      {"[metric_gate]\nhost = \"\"\"x\\\n\xef\xb9\xb0\"\"\"\n", "x\xef\xb9\xb0"},
      {"[metric_gate]\nhost = \"\"\"x\\\n\xe4\xb8\xad\"\"\"\n", "x\xe4\xb8\xad"},
      {"[metric_gate]\nhost = \"\"\"x\\\n\xe3\x80\x80\n\xc2\xa0\xc3\xa9\"\"\"\n",
       "x\xe3\x80\x80\n\xc2\xa0\xc3\xa9"},
      {"[metric_gate]\nhost = \"\"\"x\\\n\xc2\xa0y\"\"\"\n", "x\xc2\xa0y"},
      {"[metric_gate]\nhost = \"\"\"x\\\\\n\xc3\xa9\"\"\"\n", "x\\\n\xc3\xa9"},
      {"[metric_gate]\nhost = \"\"\"x\\ \xc3\xa9\"\"\"\n", "localhost"},
      {"[metric_gate]\nhost = \"\"\"x\\\r\xc3\xa9\"\"\"\n", "localhost"},
      {"[metric_gate]\nhost = \"\"\"x\\\n\xc3\xa9\\\n \xc3\xa9\"\"\"\n", "x\xc3\xa9\xc3\xa9"},
      // Line-ending backslashes in a row drop their white space as one.
      {"[metric_gate]\nhost = \"\"\"x\\\n\t\\\n   \xc3\xb4te\"\"\"\n", "x\xc3\xb4te"},
      {"[metric_gate]\nhost = \"\"\"x\\\n\\\n\\\r\n\xc3\xa9\"\"\"\n", "x\xc3\xa9"},
      {"[metric_gate]\nhost = \"x\\\n\xc3\xa9\"\n", "localhost"},
      // Dropping a line-ending backslash's white space must not bring a backslash kept before
      // it up to a non-ASCII character: "\\ " then U+2E80 is refused as it is anywhere else.
      {"[metric_gate]\nhost = \"\"\"h \\ \\\n\n\t\xe2\xba\x80\"\"\"\n", "localhost"},
  };
  // ApplyTomlText is used so that no file or environment is involved. In multi-line basic strings
  // a line-ending backslash removes the newline and the white space after it. The same backslash
  // in a single-line string, or one followed by other text, refuses the whole text.
  for (const auto& c : cases) {
    Config cfg;
    ApplyTomlText(c.text, cfg);
    EXPECT_EQ(cfg.MetricGate.Host, c.want_host) << c.text;
  }
}

// Changes the process working directory, so it is put back at the end for later tests.
TEST_F(ConfigTest, DatabasePathMadeAbsolute) {
  std::string old_cwd = std::filesystem::current_path();
  std::filesystem::create_directories(dir_ + "/srv");
  ASSERT_EQ(chdir((dir_ + "/srv").c_str()), 0);
  Config c;
  // Relative path: "state/q.db" read from dir_/srv becomes dir_/srv/state/q.db.
  ApplyTomlConfig(write("rel.toml", "[database]\npath = \"state/q.db\"\n"), c, env_);
  EXPECT_EQ(c.DBPath, dir_ + "/srv/state/q.db");
  // Absolute path is normalised: the double slash collapses and "var/.." cancels, giving
  // /data/statefiles/q.db.
  ApplyTomlConfig(write("abs.toml", "[database]\npath = \"/data//var/../statefiles/q.db\"\n"), c,
                  env_);
  EXPECT_EQ(c.DBPath, "/data/statefiles/q.db");
  ASSERT_EQ(chdir(old_cwd.c_str()), 0);
}

// A directory at the config path is treated like a missing file, so the default port 19900 stays.
TEST_F(ConfigTest, DirectoryAtConfigPathIgnored) {
  std::filesystem::create_directories(dir_ + "/quarl.toml");
  Config c;
  ApplyTomlConfig(dir_ + "/quarl.toml", c, env_);
  EXPECT_EQ(c.MetricGate.Port, 19900);
}

TEST_F(ConfigTest, NewConfigReadsUserFileUnderHome) {
  std::filesystem::create_directories(dir_ + "/home/.config/quorvane");
  write("home/.config/quorvane/quarl.toml", "[snagwell]\napi_key = \"from-home\"\n");
  // The trailing slash on HOME must not stop the file at HOME/.config/quorvane/quarl.toml from
  // being found.
  env_.environment = platform::testing::FakeEnv::Environment{{"HOME", dir_ + "/home/"}};
  EXPECT_EQ(NewConfig(env_).Snagwell.ApiKey, "from-home");
  // An empty HOME means no user file is read, so the key stays empty.
  env_.environment = platform::testing::FakeEnv::Environment{{"HOME", ""}};
  EXPECT_EQ(NewConfig(env_).Snagwell.ApiKey, "");
  // Replaces the environment with one holding no variables, leaving HOME absent altogether.
  env_.environment.emplace();
  EXPECT_EQ(NewConfig(env_).Snagwell.ApiKey, "");
}

// The system file and the configuration directory are the node's, under its root.
TEST_F(ConfigTest, NewConfigReadsTheNodeUnderItsRoot) {
  std::filesystem::create_directories(dir_ + "/etc/quorvane");
  write("etc/quorvane/quarl.toml", "[metric_gate]\nport = 9100\n");
  // No HOME here, so only the node's own file under the fake root can supply port 9100.
  env_.environment.emplace();
  Config c = NewConfig(env_);
  EXPECT_EQ(c.MetricGate.Port, 9100);
  // The configuration directory is prefixed with the root, just as the system file path is.
  EXPECT_EQ(c.ConfigBaseDir, dir_ + "/etc/quorvane");
  ConfigSources sources = NodeConfigSources(env_);
  EXPECT_EQ(sources.SystemPath, dir_ + "/etc/quorvane/quarl.toml");
  // With HOME absent, the sources report no home file.
  EXPECT_FALSE(sources.Home);
}

// The user agent must carry exactly the string Version() returns, after the product tag and a
// slash.
TEST(VersionTest, UserAgent) {
  EXPECT_STREQ(Version(), "1.0.22");
  EXPECT_EQ(UserAgent(), "Quorvane-Quarl/1.0.22");
}

}  // namespace
}  // namespace quarl
