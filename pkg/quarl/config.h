// The suite's settings record: built-in defaults, then the system file
// /etc/quorvane/quarl.toml, then the user's ~/.config/quorvane/quarl.toml. Also the suite's
// version text and the User-Agent derived from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env/env.h"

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

// A node's configuration directory, which holds the system file and the node's own files.
inline constexpr char kConfigBaseDir[] = "/etc/quorvane";

struct Config {
  std::string ConfigBaseDir = kConfigBaseDir;  // no key sets it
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

// Builds the settings: defaults, the system file, then the user file under HOME (skipped when
// HOME is unset or empty), that is BuildConfig over NodeConfigSources(env). A file that is
// missing, unreadable or does not decode contributes nothing. Never fails and writes nothing.
Config NewConfig(platform::env::Env& env);

// The files NewConfig reads, made explicit so that another node's or user's files can be
// examined (quarl_config).
struct ConfigSources {
  std::string SystemPath = kSystemConfigPath;
  std::optional<std::string> Home;             // HOME; nothing when it is unset
  std::string ConfigBaseDir = kConfigBaseDir;  // becomes Config::ConfigBaseDir
};

// The sources of the node `env` shows: kSystemConfigPath and kConfigBaseDir under env.Root(),
// and HOME from env.Getenv.
ConfigSources NodeConfigSources(platform::env::Env& env);

// What became of one configuration file.
enum class ConfigFileState {
  kAbsent,   // nothing at the path (or a component on the way is not a directory)
  kApplied,  // read and decoded; its usable values were copied
  kIgnored,  // contributed nothing; Reason says why
};

// A table or key of a file that no program reads. Name holds the key path from the root, one
// element per level, as written.
struct UnknownConfigKey {
  std::vector<std::string> Name;
  bool Table = false;  // a table (or an array of tables) rather than a value
};

struct ConfigFileOutcome {
  std::string Path;
  ConfigFileState State = ConfigFileState::kAbsent;
  std::string Reason;  // kIgnored: one line, e.g. "line 2, column 8: ..."
  // Filled whenever the text was valid TOML, also when the file was then ignored.
  std::vector<UnknownConfigKey> Unknown;
};

// Where a value that a file set came from.
struct ConfigValueOrigin {
  std::string File;     // the path of the file whose value is in force
  std::string Written;  // the text as written when it differs (a relative database path)
};

// How BuildConfig arrived at its record.
struct ConfigTrace {
  std::optional<std::string> Home;  // as given; nothing when unset
  ConfigFileOutcome System;
  std::optional<ConfigFileOutcome> User;  // nothing when HOME was unset or empty
  // By "table.key" (ConfigKeys); a key that no file set holds its default.
  std::map<std::string, ConfigValueOrigin> Origins;
};

// One key that the programs read.
struct ConfigKey {
  std::string_view Table, Key;
  bool Integer = false;  // takes a TOML integer; every other key takes a string
};

// Every key the programs read, in the order of Config's fields.
std::span<const ConfigKey> ConfigKeys();

// NewConfig over explicit sources, each file's status and text read through `env`; when
// `trace` is not null it receives each file's outcome and each value's origin. With the same
// sources it builds exactly the record NewConfig builds.
Config BuildConfig(const ConfigSources& sources, ConfigTrace* trace, platform::env::Env& env);

// Applies one TOML file, read through `env`, to `config` (exposed for tests; NewConfig is the
// way in). Empty texts and a zero port leave the earlier values; a relative database path is
// made absolute against the working directory.
void ApplyTomlConfig(const std::string& path, Config& config, platform::env::Env& env);

// Applies the text of one configuration file, with the same rules.
void ApplyTomlText(std::string_view text, Config& config);

// The suite's version, set by the build ("1.0.22" in this release).
const char* Version();

// "Quorvane-Quarl/" followed by Version().
std::string UserAgent();

}  // namespace quarl
