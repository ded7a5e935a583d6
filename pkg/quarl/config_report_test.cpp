/*
 * Checks show and check against the same code the programs use. Run lays each case's system and
 * user files out in a temporary directory, moves there, and builds the settings twice, once
 * without a trace and once with one. The traced record must equal the plain one, and show's text
 * read back as TOML must give every value except a set API key. Each origin comment must match the
 * case, and so must check's text and both statuses. The remaining tests cover a directory at the
 * system path and the escaping of the values show writes.
 */
#include "quarl/config_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// With exceptions off, toml::parse returns a parse_result that shownValues tests instead of
// catching a throw.
#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "platform/base/file.h"
#include "platform/testing/fake_env.h"
#include "platform/testing/temp_dir.h"
#include "quarl/config.h"

namespace quarl {
namespace {

// Every value of a Config, by "table.key", as text.
std::map<std::string, std::string> values(const Config& c) {
  // Ports become decimal text so these maps compare directly with shownValues. The API key is
  // included so the traced and plain records are compared on it too.
  return {
      {"database.path", c.DBPath},
      {"metric_gate.host", c.MetricGate.Host},
      {"metric_gate.port", std::to_string(c.MetricGate.Port)},
      {"offsite_backup.mysql_status_path", c.OffsiteBackup.MysqlStatusPath},
      {"malware_scan.result_path", c.MalwareScan.ResultPath},
      {"quorvane_api.base_url", c.QuorvaneApi.BaseUrl},
      {"abuseip_db.bad_ip_list_path", c.BadIpBlocklist.ListFilePath},
      {"abuseip_db.qv_api_set_name", c.BadIpBlocklist.NftFilterName},
      {"abuseip_db.qv_api_chain_name", c.BadIpBlocklist.NftChainName},
      {"abuseip_db.nginx_blocklist_path", c.BadIpBlocklist.NginxBlocklistPath},
      {"snagwell.log_path", c.Snagwell.LogPath},
      {"snagwell.endpoint", c.Snagwell.Endpoint},
      {"snagwell.api_key", c.Snagwell.ApiKey},
  };
}

// show's output read back as TOML, by "table.key"; the API key line is a comment.
std::map<std::string, std::string> shownValues(const std::string& shown) {
  // Expects each top-level item to be a table, as ShowConfig writes them. A set API key sits on a
  // comment line, so it does not appear here.
  std::map<std::string, std::string> out;
  toml::parse_result parsed = toml::parse(shown);
  EXPECT_TRUE(parsed) << parsed.error().description() << "\n" << shown;
  if (!parsed) return out;
  for (const auto& [table, node] : parsed.table()) {
    for (const auto& [key, value] : *node.as_table()) {
      std::string id = std::string(table.str()) + "." + std::string(key.str());
      out[id] =
          value.is_integer() ? std::to_string(value.as_integer()->get()) : value.as_string()->get();
    }
  }
  return out;
}

// The origin comment of each key show printed, by bare key name.
std::map<std::string, std::string> shownOrigins(const std::string& shown) {
  std::map<std::string, std::string> out;
  std::istringstream in(shown);
  for (std::string line; std::getline(in, line);) {
    size_t comment = line.rfind("  # ");
    if (comment == std::string::npos) continue;
    // Value lines name the key before " = ", while the API key's line "# api_key is set and not
    // shown" names it after "# " up to the next space. Header lines have no "  # " and are skipped
    // above. Keying by bare name works because every key name in values() differs.
    size_t end = line.starts_with("# ") ? line.find(' ', 2) : line.find(" = ");
    size_t begin = line.starts_with("# ") ? 2 : 0;
    out[line.substr(begin, end - begin)] = line.substr(comment + 4);
  }
  return out;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

class ConfigReportTest : public ::testing::Test {
 protected:
  // How HOME is given: as an absolute directory, unset, empty, the relative "home", or a path to a
  // plain file.
  enum class Home { kAbsolute, kUnset, kEmpty, kRelative, kIsFile };

  struct Case {
    const char* name;
    std::optional<std::string> system;  // the system file's text; nothing: absent
    std::optional<std::string> user;    // the user file's text; nothing: absent
    Home home = Home::kAbsolute;
    std::string check;  // check's output with $T for the temporary directory
    int status = kCheckClean;
    int strict_status = kCheckClean;
    // Keyed by bare key name, as shownOrigins reads them, with $T replaced like in check.
    std::map<std::string, std::string> origins;  // key -> origin comment; others "default"
  };

  // Lays the case's files out, builds the settings as the programs do and with the trace, and
  // checks that show agrees with the programs and check says what the case wants.
  void Run(const Case& c) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir tmp("config_report_test");
    const std::string& t = tmp.path();
    // Both directories exist in every case, so only the file's presence varies and a missing file
    // is reported absent.
    ASSERT_TRUE(platform::MkdirAll(t + "/etc", 0755));
    ASSERT_TRUE(platform::MkdirAll(t + "/home/.config/quorvane", 0755));
    if (c.system) {
      ASSERT_TRUE(tmp.Write("etc/quarl.toml", *c.system));
    }
    if (c.user) {
      ASSERT_TRUE(tmp.Write("home/.config/quorvane/quarl.toml", *c.user));
    }

    // The system path and an absolute HOME inside the temporary directory; ConfigBaseDir keeps its
    // default.
    ConfigSources sources{t + "/etc/quarl.toml", t + "/home"};
    switch (c.home) {
      case Home::kAbsolute:
        break;
      case Home::kUnset:
        sources.Home.reset();
        break;
      case Home::kEmpty:
        sources.Home = "";
        break;
      case Home::kRelative:
        sources.Home = "home";
        break;
      case Home::kIsFile:
        // HOME names a plain file, so the user path runs through a non-directory and is reported
        // absent.
        ASSERT_TRUE(tmp.Write("plain", "a file"));
        sources.Home = t + "/plain";
        break;
    }
    platform::testing::FakeEnv env;
    env.root = t;
    // Working in the temporary directory lets the relative HOME and a relative database path
    // resolve inside it. The previous directory is restored before the expectations run.
    std::string previous = *platform::WorkingDirectory();
    ASSERT_EQ(::chdir(t.c_str()), 0);
    // Built without a trace, as the programs build it, and then with one, so the first comparison
    // below shows that tracing changes no value.
    Config programs = BuildConfig(sources, nullptr, env);
    ConfigTrace trace;
    Config traced = BuildConfig(sources, &trace, env);
    std::string shown = ShowConfig(traced, trace, t);
    CheckReport check = CheckConfig(trace, false, t);
    CheckReport strict = CheckConfig(trace, true, t);
    ASSERT_EQ(::chdir(previous.c_str()), 0);

    EXPECT_EQ(values(traced), values(programs));
    std::map<std::string, std::string> want = values(programs);
    // A set key must not appear anywhere in show's text; only the "is set and not shown" line may.
    // It is dropped from want because that comment line is not a TOML value.
    if (!programs.Snagwell.ApiKey.empty()) {
      EXPECT_EQ(shown.find(programs.Snagwell.ApiKey), std::string::npos) << shown;
      EXPECT_NE(shown.find("\n# api_key is set and not shown  # "), std::string::npos) << shown;
      want.erase("snagwell.api_key");
    }
    EXPECT_EQ(shownValues(shown), want) << shown;
    std::map<std::string, std::string> origins = shownOrigins(shown);
    // Every key in ConfigKeys is checked, so a key that should be default fails if show names a
    // file for it. A key that show left out yields an empty origin and fails too.
    for (const ConfigKey& k : ConfigKeys()) {
      std::string key(k.Key);
      auto it = c.origins.find(key);
      std::string want_origin = it == c.origins.end() ? "default" : replaceAll(it->second, "$T", t);
      EXPECT_EQ(origins[key], want_origin) << key;
    }
    // Check's text is compared with strict off; with strict on, only the status is checked.
    EXPECT_EQ(check.Text, replaceAll(c.check, "$T", t));
    EXPECT_EQ(check.Status, c.status);
    EXPECT_EQ(strict.Status, c.strict_status);
  }
};

constexpr const char* kSystemAbsent = "System file $T/etc/quarl.toml: absent\n";
constexpr const char* kSystemApplied = "System file $T/etc/quarl.toml: applied\n";
// The user line ends before its state, which userLine appends together with the newline.
constexpr const char* kUser =
    "User file $T/home/.config/quorvane/quarl.toml (HOME is \"$T/home\"): ";
constexpr const char* kUserPath = "$T/home/.config/quorvane/quarl.toml";

std::string userLine(const std::string& state) { return kUser + state + "\n"; }
// Every unknown key in these cases is in the user file, so the warning always names that file.
std::string warning(const std::string& what) {
  return std::string("Warning: user file ") + kUserPath + ": no program reads the " + what + "\n";
}

// Each case voids the user file, so none of its values apply even where some are valid, and the
// check fails in both modes. In the second case the database path stays at the system file's
// /srv/system.db despite the user file's own path.
TEST_F(ConfigReportTest, FilesIgnoredAndWhy) {
  const std::string sys_db = "[database]\npath = \"/srv/system.db\"\n";
  const std::map<std::string, std::string> from_system = {{"path", "$T/etc/quarl.toml"}};
  const std::string ignored = "ignored: ";
  const Case cases[] = {
      {"no file at all",
       {},
       {},
       Home::kAbsolute,
       kSystemAbsent + userLine("absent"),
       kCheckClean,
       kCheckClean,
       {}},
      {"a quoted port voids the user file, the database stays at the system file's path", sys_db,
       "[database]\npath = \"/srv/user.db\"\n[metric_gate]\nport = \"19980\"\n", Home::kAbsolute,
       kSystemApplied +
           userLine(ignored +
                    "line 4, column 1: metric_gate.port must be an integer, not a string"),
       kCheckFailed, kCheckFailed, from_system},
      {"a float port",
       {},
       "[metric_gate]\nhost = \"h\"\nport = 19900.0\n",
       Home::kAbsolute,
       kSystemAbsent +
           userLine(ignored + "line 3, column 1: metric_gate.port must be an integer, not a float"),
       kCheckFailed,
       kCheckFailed,
       {}},
      {"a string key given an integer, written in capitals",
       {},
       "[Snagwell]\nLOG_PATH = 5\n",
       Home::kAbsolute,
       kSystemAbsent +
           userLine(ignored +
                    "line 2, column 1: Snagwell.LOG_PATH must be a string, not an integer"),
       kCheckFailed,
       kCheckFailed,
       {}},
      {"a table given as a value",
       {},
       "metric_gate = 5\n",
       Home::kAbsolute,
       kSystemAbsent +
           userLine(ignored + "line 1, column 1: metric_gate must be a table, not an integer"),
       kCheckFailed,
       kCheckFailed,
       {}},
      {"a table given as an array of tables",
       {},
       "[[database]]\npath = \"/x\"\n",
       Home::kAbsolute,
       kSystemAbsent +
           userLine(ignored + "line 1, column 3: database must be a table, not an array of tables"),
       kCheckFailed,
       kCheckFailed,
       {}},
      {"a syntax error in the last line", sys_db,
       "[metric_gate]\nhost = \"h\"\nport = ", Home::kAbsolute,
       kSystemApplied + userLine(ignored + "line 3, column 8: Error while parsing key-value pair: "
                                           "encountered end-of-file"),
       kCheckFailed, kCheckFailed, from_system},
      {"a key given twice",
       {},
       "[metric_gate]\nport = 1\nport = 2\n",
       Home::kAbsolute,
       kSystemAbsent +
           userLine(ignored + "line 3, column 8: Error while parsing key-value pair: cannot "
                              "redefine existing integer 'port'"),
       kCheckFailed,
       kCheckFailed,
       {}},
      {"refused before the TOML reader sees it",
       {},
       "[metric_gate]\n\xc3\xa9 = 1\n",
       Home::kAbsolute,
       kSystemAbsent +
           userLine(ignored + "refused before decoding: a non-ASCII or control character, or a "
                              "quote, stands where TOML allows none"),
       kCheckFailed,
       kCheckFailed,
       {}},
  };
  for (const Case& c : cases) Run(c);
}

// A directory at the system path is a read failure, not an absence. The file is ignored with the
// error text, the record keeps every default, and the check fails. std::nullopt leaves HOME unset.
TEST_F(ConfigReportTest, DirectoryWhereTheFileShouldBe) {
  platform::testing::TempDir tmp("config_report_dir");
  const std::string& t = tmp.path();
  ASSERT_TRUE(platform::MkdirAll(t + "/etc/quarl.toml", 0755));
  platform::testing::FakeEnv env;
  env.root = t;
  ConfigTrace trace;
  Config config = BuildConfig({t + "/etc/quarl.toml", std::nullopt}, &trace, env);
  EXPECT_EQ(values(config), values(Config{}));
  CheckReport check = CheckConfig(trace, false, t);
  EXPECT_EQ(check.Text, replaceAll("System file $T/etc/quarl.toml: ignored: read "
                                   "$T/etc/quarl.toml: Is a directory\n"
                                   "User file: skipped, HOME is unset\n",
                                   "$T", t));
  EXPECT_EQ(check.Status, kCheckFailed);
}

// These files apply even with unknown tables or keys. Each unknown one gets a warning, the check
// stays clean, and strict turns it into a failure. Upper-case names apply, but with both
// [METRIC_GATE] and [metric_gate] present only the second is read, so its port 9100 applies and
// the host stays default. A zero port and an empty host keep the system file's values. A database
// path whose value differs from its written text shows that text in its origin.
TEST_F(ConfigReportTest, FilesThatApply) {
  const Case cases[] = {
      {"unknown keys and tables at each level apply the rest",
       {},
       "foo = 1\n[metric_gate]\nprot = 1\nhost = \"0.0.0.0\"\n[metric_gate.tls]\na = 1\n"
       "[metricgate]\nhost = \"x\"\n[[extra]]\nb = 2\n[snagwell]\n\"log path\" = \"/l\"\n",
       Home::kAbsolute,
       kSystemAbsent + userLine("applied") + warning("key foo") + warning("key metric_gate.prot") +
           warning("table metric_gate.tls") + warning("table metricgate") + warning("table extra") +
           warning("key snagwell.\"log path\""),
       kCheckClean,
       kCheckFailed,
       {{"host", kUserPath}}},
      {"upper-case names apply",
       {},
       "[METRIC_GATE]\nHost = \"10.0.0.1\"\nPORT = 19980\n[Database]\nPATH = \"/U.db\"\n",
       Home::kAbsolute,
       kSystemAbsent + userLine("applied"),
       kCheckClean,
       kCheckClean,
       {{"host", kUserPath}, {"port", kUserPath}, {"path", kUserPath}}},
      {"a second spelling of a table is not read",
       {},
       "[METRIC_GATE]\nHost = \"10.0.0.1\"\nPORT = 19980\n[metric_gate]\nport = 9100\n",
       Home::kAbsolute,
       kSystemAbsent + userLine("applied") + warning("table METRIC_GATE"),
       kCheckClean,
       kCheckFailed,
       {{"port", kUserPath}}},
      {"a byte-order mark and CRLF line ends",
       {},
       "\xef\xbb\xbf[metric_gate]\r\nhost = \"crlf\"\r\n",
       Home::kAbsolute,
       kSystemAbsent + userLine("applied"),
       kCheckClean,
       kCheckClean,
       {{"host", kUserPath}}},
      {"the user file wins; a zero port and an empty host keep the system file's values",
       "[metric_gate]\nhost = \"sys\"\nport = 8080\n[database]\npath = \"/srv//a/../q.db\"\n",
       "[metric_gate]\nhost = \"\"\nport = 0\n[malware_scan]\nresult_path = \"/r.json\"\n",
       Home::kAbsolute,
       kSystemApplied + userLine("applied"),
       kCheckClean,
       kCheckClean,
       {{"host", "$T/etc/quarl.toml"},
        {"port", "$T/etc/quarl.toml"},
        {"path", "$T/etc/quarl.toml, written \"/srv//a/../q.db\""},
        {"result_path", kUserPath}}},
      {"a relative database path and a secret API key",
       {},
       "[database]\npath = \"state/q.db\"\n[snagwell]\napi_key = \"s3cr3t-key\"\n",
       Home::kAbsolute,
       kSystemAbsent + userLine("applied"),
       kCheckClean,
       kCheckClean,
       {{"path",
         std::string(kUserPath) + ", written \"state/q.db\" (relative to the working directory)"},
        {"api_key", kUserPath}}},
      {"HOME unset",
       "[metric_gate]\nport = 1\n",
       "[metric_gate]\nport = 2\n",
       Home::kUnset,
       kSystemApplied + std::string("User file: skipped, HOME is unset\n"),
       kCheckClean,
       kCheckClean,
       {{"port", "$T/etc/quarl.toml"}}},
      {"HOME empty",
       "[metric_gate]\nport = 1\n",
       "[metric_gate]\nport = 2\n",
       Home::kEmpty,
       kSystemApplied + std::string("User file: skipped, HOME is empty\n"),
       kCheckClean,
       kCheckClean,
       {{"port", "$T/etc/quarl.toml"}}},
      {"HOME relative: the user file under the working directory",
       {},
       "[metric_gate]\nport = 2\n",
       Home::kRelative,
       kSystemAbsent + std::string("User file home/.config/quorvane/quarl.toml (HOME is \"home\", "
                                   "relative to the working directory $T): applied\n"),
       kCheckClean,
       kCheckClean,
       {{"port", "home/.config/quorvane/quarl.toml"}}},
      {"HOME is a file: the user file is absent",
       {},
       {},
       Home::kIsFile,
       kSystemAbsent + std::string("User file $T/plain/.config/quorvane/quarl.toml (HOME is "
                                   "\"$T/plain\"): absent\n"),
       kCheckClean,
       kCheckClean,
       {}},
  };
  for (const Case& c : cases) Run(c);
}

// With no file or HOME in the trace, every value is a default. The host holds a newline, a quote
// and a backslash, and the log path holds a control byte. Each must come out escaped on a single
// line and read back unchanged.
TEST(ConfigReport, ShowWritesOneLinePerValue) {
  ConfigTrace trace;
  trace.System.Path = "/etc/quorvane/quarl.toml";
  Config config;
  config.MetricGate.Host = "a\nb\"c\\";
  config.Snagwell.LogPath = "\x01";
  std::string shown = ShowConfig(config, trace, "/");
  EXPECT_NE(shown.find("\nhost = \"a\\nb\\\"c\\\\\"  # default\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\nlog_path = \"\\u0001\"  # default\n"), std::string::npos) << shown;
  EXPECT_EQ(shownValues(shown)["metric_gate.host"], config.MetricGate.Host);
}

}  // namespace
}  // namespace quarl
