// The suite's settings record: built-in defaults, then the system file
// /etc/quorvane/quarl.toml, then the user's ~/.config/quorvane/quarl.toml. Also the suite's
// version text and the User-Agent derived from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarl {

struct MetricGateConfig {
  std::string Host = "localhost";
  int64_t Port = 19900;
};

struct OffsiteBackupConfig {
  std::string MysqlStatusPath = "/data/var/mysql_backup_status.json";
};

struct MalwareScanConfig {
  std::string ResultPath = "/root/pestwatch.json";
};

struct QuorvaneApiConfig {
  std::string BaseUrl = "https://api.quorvane.com";
};

struct BadIpBlocklistConfig {
  std::string ListFilePath = "/etc/quorvane/bad_ip_list.nft";
  std::string NftFilterName = "quorvane_abuseipdb_set";
  std::string NftChainName = "quorvane_abuseipdb_chain";
  std::string NginxBlocklistPath = "/etc/nginx/blocklist.conf";
};

struct SnagwellConfig {
  std::string LogPath = "/var/log/snagwell/snagwell.log";
  std::string Endpoint = "https://snagwell.quorvane.com/v1/scores/ingest";
  std::string ApiKey;
  std::chrono::nanoseconds ChallengeTTL = std::chrono::minutes(30);  // no key sets it
};

struct Config {
  std::string ConfigBaseDir = "/etc/quorvane";  // no key sets it
  std::string DBPath = "/data/var/statefiles/quorvane.db";
  MetricGateConfig MetricGate;
  OffsiteBackupConfig OffsiteBackup;
  MalwareScanConfig MalwareScan;
  QuorvaneApiConfig QuorvaneApi;
  BadIpBlocklistConfig BadIpBlocklist;
  SnagwellConfig Snagwell;
};

// The system configuration file, applied before the user's.
inline constexpr char kSystemConfigPath[] = "/etc/quorvane/quarl.toml";

// Builds the settings: defaults, the system file, then the user file under $HOME (skipped when
// HOME is unset or empty). A file that is missing, unreadable or does not decode contributes
// nothing. Never fails and writes nothing.
Config NewConfig();

// Applies one TOML file to `config` (exposed for tests; NewConfig is the way in). Empty texts
// and a zero port leave the earlier values; a relative database path is made absolute against
// the working directory.
void ApplyTomlConfig(const std::string& path, Config& config);

// Applies the text of one configuration file, with the same rules.
void ApplyTomlText(std::string_view text, Config& config);

// The suite's version, set by the build ("1.0.22" in this release).
const char* Version();

// "Quorvane-Quarl/" followed by Version().
std::string UserAgent();

}  // namespace quarl
