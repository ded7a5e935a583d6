#include "quarl/config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
// toml++ used header-only, with decoding failures as values rather than exceptions; no
// other file includes it.
#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "platform/base/file.h"
#include "platform/base/strings.h"
#include "quarl/toml_guard.h"
#include "quarl/version.h"

namespace quarl {
namespace {

// One configuration file as decoded; every field starts empty (port 0) per file.
struct tomlConfig {
  struct {
    std::string Path;
  } Database;
  struct {
    std::string Host;
    int64_t Port = 0;
  } MetricGate;
  struct {
    std::string MysqlStatusPath;
  } OffsiteBackup;
  struct {
    std::string ResultPath;
  } MalwareScan;
  struct {
    std::string BaseUrl;
  } QuorvaneApi;
  struct {
    std::string ListFilePath, NftFilterName, NftChainName, NginxBlocklistPath;
  } AbuseipDb;
  struct {
    std::string LogPath, Endpoint, ApiKey;
  } Snagwell;
};

// Finds the node for `name` in `table`: the exact key, else one equal without regard to case.
const toml::node* lookup(const toml::table& table, std::string_view name) {
  if (const toml::node* n = table.get(name)) return n;
  for (const auto& [key, node] : table) {
    if (platform::EqualFoldAscii(key.str(), name)) return &node;
  }
  return nullptr;
}

// Decodes the keys of one table. Returns false when a known key has the wrong type.
bool decodeString(const toml::table& table, std::string_view key, std::string& out) {
  const toml::node* n = lookup(table, key);
  if (n == nullptr) return true;
  if (!n->is_string()) return false;
  out = n->as_string()->get();
  return true;
}

bool decodeInteger(const toml::table& table, std::string_view key, int64_t& out) {
  const toml::node* n = lookup(table, key);
  if (n == nullptr) return true;
  if (!n->is_integer()) return false;
  out = n->as_integer()->get();
  return true;
}

// Finds the sub-table; *ok turns false when the name is present but is not a table.
const toml::table* subTable(const toml::table& root, std::string_view name, bool* ok) {
  const toml::node* n = lookup(root, name);
  if (n == nullptr) return nullptr;
  if (!n->is_table()) {
    *ok = false;
    return nullptr;
  }
  return n->as_table();
}

std::optional<tomlConfig> decode(const toml::table& root) {
  tomlConfig tc;
  bool ok = true;
  if (auto* t = subTable(root, "database", &ok))
    ok = ok && decodeString(*t, "path", tc.Database.Path);
  if (auto* t = subTable(root, "metric_gate", &ok)) {
    ok = ok && decodeString(*t, "host", tc.MetricGate.Host);
    ok = ok && decodeInteger(*t, "port", tc.MetricGate.Port);
  }
  if (auto* t = subTable(root, "offsite_backup", &ok)) {
    ok = ok && decodeString(*t, "mysql_status_path", tc.OffsiteBackup.MysqlStatusPath);
  }
  if (auto* t = subTable(root, "malware_scan", &ok)) {
    ok = ok && decodeString(*t, "result_path", tc.MalwareScan.ResultPath);
  }
  if (auto* t = subTable(root, "quorvane_api", &ok)) {
    ok = ok && decodeString(*t, "base_url", tc.QuorvaneApi.BaseUrl);
  }
  if (auto* t = subTable(root, "abuseip_db", &ok)) {
    ok = ok && decodeString(*t, "bad_ip_list_path", tc.AbuseipDb.ListFilePath);
    ok = ok && decodeString(*t, "qv_api_set_name", tc.AbuseipDb.NftFilterName);
    ok = ok && decodeString(*t, "qv_api_chain_name", tc.AbuseipDb.NftChainName);
    ok = ok && decodeString(*t, "nginx_blocklist_path", tc.AbuseipDb.NginxBlocklistPath);
  }
  if (auto* t = subTable(root, "snagwell", &ok)) {
    ok = ok && decodeString(*t, "log_path", tc.Snagwell.LogPath);
    ok = ok && decodeString(*t, "endpoint", tc.Snagwell.Endpoint);
    ok = ok && decodeString(*t, "api_key", tc.Snagwell.ApiKey);
  }
  if (!ok) return std::nullopt;
  return tc;
}

void setIfNotEmpty(std::string& field, const std::string& value) {
  if (!value.empty()) field = value;
}

}  // namespace

void ApplyTomlConfig(const std::string& path, Config& config) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  auto text = platform::ReadFile(path);
  if (!text) return;
  ApplyTomlText(*text, config);
}

void ApplyTomlText(std::string_view text, Config& config) {
  std::optional<std::string> readable = TextForTomlReader(text);
  if (!readable) return;
  toml::parse_result parsed = toml::parse(*readable);
  if (!parsed) return;
  std::optional<tomlConfig> tc = decode(parsed.table());
  if (!tc) return;

  if (!tc->Database.Path.empty()) {
    const std::string& p = tc->Database.Path;
    if (p.front() == '/') {
      config.DBPath = platform::CleanPath(p);
    } else if (auto cwd = platform::WorkingDirectory()) {
      config.DBPath = platform::JoinPath(*cwd, p);
    }
  }
  setIfNotEmpty(config.MetricGate.Host, tc->MetricGate.Host);
  if (tc->MetricGate.Port != 0) config.MetricGate.Port = tc->MetricGate.Port;
  setIfNotEmpty(config.OffsiteBackup.MysqlStatusPath, tc->OffsiteBackup.MysqlStatusPath);
  setIfNotEmpty(config.MalwareScan.ResultPath, tc->MalwareScan.ResultPath);
  setIfNotEmpty(config.QuorvaneApi.BaseUrl, tc->QuorvaneApi.BaseUrl);
  setIfNotEmpty(config.BadIpBlocklist.ListFilePath, tc->AbuseipDb.ListFilePath);
  setIfNotEmpty(config.BadIpBlocklist.NftFilterName, tc->AbuseipDb.NftFilterName);
  setIfNotEmpty(config.BadIpBlocklist.NftChainName, tc->AbuseipDb.NftChainName);
  setIfNotEmpty(config.BadIpBlocklist.NginxBlocklistPath, tc->AbuseipDb.NginxBlocklistPath);
  setIfNotEmpty(config.Snagwell.LogPath, tc->Snagwell.LogPath);
  setIfNotEmpty(config.Snagwell.Endpoint, tc->Snagwell.Endpoint);
  setIfNotEmpty(config.Snagwell.ApiKey, tc->Snagwell.ApiKey);
}

Config NewConfig() {
  Config config;
  ApplyTomlConfig(kSystemConfigPath, config);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return config;
  ApplyTomlConfig(platform::CleanPath(std::string(home) + "/.config/quorvane/quarl.toml"), config);
  return config;
}

const char* Version() { return kVersion; }

std::string UserAgent() { return std::string("Quorvane-Quarl/") + kVersion; }

}  // namespace quarl
