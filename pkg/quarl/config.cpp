/*
 * Builds the program's Config from up to two TOML files: a system file, then the user's file when
 * a home directory is given, each applied over what the one before left. Per file, applyFile reads
 * it through the Env and applyText gates the text, parses it, decodes the known keys into a
 * tomlConfig and copies only non-empty values into Config, so a later file overrides field by
 * field. With a ConfigTrace, each file's outcome, its unknown keys, the reason it was refused and
 * the file each value came from are recorded too.
 */
#include "quarl/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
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
  // decode maps these by hand: bad_ip_list_path fills ListFilePath and the qv_api_* keys fill the
  // Nft* fields.
  struct {
    std::string ListFilePath, NftFilterName, NftChainName, NginxBlocklistPath;
  } AbuseipDb;
  struct {
    std::string LogPath, Endpoint, ApiKey;
  } Snagwell;
};

// What one file's decoding may report besides the record: nothing when both are null.
struct fileTrace {
  // Both point into a ConfigTrace owned by BuildConfig's caller; a null pointer skips its part of
  // the record.
  ConfigFileOutcome* outcome = nullptr;
  std::map<std::string, ConfigValueOrigin>* origins = nullptr;
};

// Every table and key decode reads, in decode's order, with the flag marking the one integer;
// diagnose and findUnknown walk this list, so a key decode reads but this list lacks is reported
// as unknown and never diagnosed.
constexpr ConfigKey kKeys[] = {
    {"database", "path"},
    {"metric_gate", "host"},
    {"metric_gate", "port", true},
    {"offsite_backup", "mysql_status_path"},
    {"malware_scan", "result_path"},
    {"quorvane_api", "base_url"},
    {"abuseip_db", "bad_ip_list_path"},
    {"abuseip_db", "qv_api_set_name"},
    {"abuseip_db", "qv_api_chain_name"},
    {"abuseip_db", "nginx_blocklist_path"},
    {"snagwell", "log_path"},
    {"snagwell", "endpoint"},
    {"snagwell", "api_key"},
};

// The entry for `name` in `table`: the exact key, else one equal without regard to case.
struct entry {
  const toml::key* key = nullptr;
  const toml::node* node = nullptr;
};

entry lookupEntry(const toml::table& table, std::string_view name) {
  // An exact match wins even when a key differing only in case is present; otherwise the first
  // case-insensitive match in iteration order is taken.
  if (auto it = table.find(name); it != table.end()) return {&it->first, &it->second};
  for (const auto& [key, node] : table) {
    if (platform::EqualFoldAscii(key.str(), name)) return {&key, &node};
  }
  return {};
}

const toml::node* lookup(const toml::table& table, std::string_view name) {
  return lookupEntry(table, name).node;
}

std::string_view typeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a local date";
    case toml::node_type::time:
      return "a local time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::array:
      return n.is_array_of_tables() ? "an array of tables" : "an array";
    case toml::node_type::table:
      return "a table";
    default:
      return "nothing";
  }
}

// Decodes the keys of one table. Returns false when a known key has the wrong type.
bool decodeString(const toml::table& table, std::string_view key, std::string& out) {
  const toml::node* n = lookup(table, key);
  // An absent key is not an error and leaves the field as it was, empty in a fresh tomlConfig.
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
  // ok is only ever cleared here, so one name given as a non-table refuses the decode while later
  // tables are still looked up.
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
  // One wrong type refuses the whole file: none of its values reach Config, not even the
  // well-typed ones.
  if (!ok) return std::nullopt;
  return tc;
}

// Says why decode refused `root`: the first table given as something else or key of the
// wrong type, in decode's order, as "line L, column C: metric_gate.port must be an integer,
// not a string" with the names as written. Empty when decode accepts it.
std::string diagnose(const toml::table& root) {
  auto fault = [](const toml::key& at, const std::string& name, std::string_view want,
                  const toml::node& got) {
    return fmt::format("line {}, column {}: {} must be {}, not {}", at.source().begin.line,
                       at.source().begin.column, name, want, typeName(got));
  };
  // Returns at the first fault in kKeys order, the same table order decode follows.
  for (const ConfigKey& k : kKeys) {
    entry t = lookupEntry(root, k.Table);
    if (t.node == nullptr) continue;
    // The name as written, e.g. "Metric_Gate", so the message matches the user's text.
    std::string table_name(t.key->str());
    if (!t.node->is_table()) return fault(*t.key, table_name, "a table", *t.node);
    entry v = lookupEntry(*t.node->as_table(), k.Key);
    if (v.node == nullptr) continue;
    bool good = k.Integer ? v.node->is_integer() : v.node->is_string();
    if (!good) {
      return fault(*v.key, table_name + "." + std::string(v.key->str()),
                   k.Integer ? "an integer" : "a string", *v.node);
    }
  }
  return {};
}

// The tables and keys of `root` that decode never reads, in the order they are written.
std::vector<UnknownConfigKey> findUnknown(const toml::table& root) {
  struct located {
    toml::source_position at;
    UnknownConfigKey key;
  };
  std::vector<located> found;
  auto add = [&found](const toml::key& key, const toml::node& node, std::vector<std::string> name) {
    // Marks a table or array of tables apart from a single value.
    bool table = node.is_table() || node.is_array_of_tables();
    found.push_back({key.source().begin, {std::move(name), table}});
  };
  for (const auto& [key, node] : root) {
    const ConfigKey* known = nullptr;
    for (const ConfigKey& k : kKeys) {
      // Comparing node addresses lists a case-variant duplicate as unknown: with both "database"
      // and "Database" present, lookup picks the exact one, so "Database" is reported.
      if (lookup(root, k.Table) == &node) known = &k;
    }
    if (known == nullptr) {
      add(key, node, {std::string(key.str())});
      continue;
    }
    // diagnose reports a known name that is not a table, so its contents are not listed.
    if (!node.is_table()) continue;  // a decoding fault, reported as such
    const toml::table& table = *node.as_table();
    for (const auto& [sub_key, sub_node] : table) {
      bool read = false;
      for (const ConfigKey& k : kKeys) {
        // The same address test per key: a key counts as read only when lookup on its name returns
        // this very node.
        if (k.Table == known->Table && lookup(table, k.Key) == &sub_node) read = true;
      }
      if (!read) add(sub_key, sub_node, {std::string(key.str()), std::string(sub_key.str())});
    }
  }
  // Table iteration need not follow the text, so entries are put back in written order, by line
  // then column.
  std::stable_sort(found.begin(), found.end(), [](const located& a, const located& b) {
    return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
  });
  std::vector<UnknownConfigKey> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.key));
  return out;
}

void ignored(const fileTrace& trace, std::string reason) {
  if (trace.outcome == nullptr) return;
  trace.outcome->State = ConfigFileState::kIgnored;
  trace.outcome->Reason = std::move(reason);
}

// Applies one file's text; `path` names it in the trace.
void applyText(std::string_view text, Config& config, const std::string& path,
               const fileTrace& trace) {
  // The text must pass TextForTomlReader before toml++ sees it; when refused, the file is ignored
  // unparsed.
  std::optional<std::string> readable = TextForTomlReader(text);
  if (!readable) {
    return ignored(trace,
                   "refused before decoding: a non-ASCII or control character, or a quote, "
                   "stands where TOML allows none");
  }
  toml::parse_result parsed = toml::parse(*readable);
  // With TOML_EXCEPTIONS 0 a syntax error arrives as a value; its first position and description
  // become the reason.
  if (!parsed) {
    const toml::parse_error& e = parsed.error();
    return ignored(trace, fmt::format("line {}, column {}: {}", e.source().begin.line,
                                      e.source().begin.column, e.description()));
  }
  // Unknown keys are recorded even when decoding then refuses the file.
  if (trace.outcome != nullptr) trace.outcome->Unknown = findUnknown(parsed.table());
  std::optional<tomlConfig> tc = decode(parsed.table());
  if (!tc) {
    // diagnose walks the table again, so it runs only when a trace keeps its answer; an empty
    // answer falls back to "does not decode".
    if (trace.outcome == nullptr) return;
    std::string reason = diagnose(parsed.table());
    return ignored(trace, reason.empty() ? "does not decode" : reason);
  }
  // The file counts as applied even when all its values are empty and change nothing.
  if (trace.outcome != nullptr) trace.outcome->State = ConfigFileState::kApplied;

  // Records the file a value came from and, when Config holds text other than what the file wrote,
  // the written form; a later file overwrites the entry for the same key.
  auto origin = [&](std::string_view key, std::string written = {}) {
    if (trace.origins != nullptr) (*trace.origins)[std::string(key)] = {path, std::move(written)};
  };
  auto set = [&](std::string_view key, std::string& field, const std::string& value) {
    // An empty string counts as unset: it neither clears an earlier file's value nor records an
    // origin.
    if (value.empty()) return;
    field = value;
    origin(key);
  };
  if (!tc->Database.Path.empty()) {
    const std::string& p = tc->Database.Path;
    // Absolute paths are cleaned; the written form is kept in the origin only when cleaning
    // changed it.
    if (p.front() == '/') {
      config.DBPath = platform::CleanPath(p);
      origin("database.path", config.DBPath == p ? std::string() : p);
    } else if (auto cwd = platform::WorkingDirectory()) {
      config.DBPath = platform::JoinPath(*cwd, p);
      origin("database.path", p);
    }
  }
  set("metric_gate.host", config.MetricGate.Host, tc->MetricGate.Host);
  // Port 0 means unset, like an empty string elsewhere; any other value, negative included, is
  // copied.
  if (tc->MetricGate.Port != 0) {
    config.MetricGate.Port = tc->MetricGate.Port;
    origin("metric_gate.port");
  }
  set("offsite_backup.mysql_status_path", config.OffsiteBackup.MysqlStatusPath,
      tc->OffsiteBackup.MysqlStatusPath);
  set("malware_scan.result_path", config.MalwareScan.ResultPath, tc->MalwareScan.ResultPath);
  set("quorvane_api.base_url", config.QuorvaneApi.BaseUrl, tc->QuorvaneApi.BaseUrl);
  set("abuseip_db.bad_ip_list_path", config.BadIpBlocklist.ListFilePath,
      tc->AbuseipDb.ListFilePath);
  set("abuseip_db.qv_api_set_name", config.BadIpBlocklist.NftFilterName,
      tc->AbuseipDb.NftFilterName);
  set("abuseip_db.qv_api_chain_name", config.BadIpBlocklist.NftChainName,
      tc->AbuseipDb.NftChainName);
  set("abuseip_db.nginx_blocklist_path", config.BadIpBlocklist.NginxBlocklistPath,
      tc->AbuseipDb.NginxBlocklistPath);
  set("snagwell.log_path", config.Snagwell.LogPath, tc->Snagwell.LogPath);
  set("snagwell.endpoint", config.Snagwell.Endpoint, tc->Snagwell.Endpoint);
  set("snagwell.api_key", config.Snagwell.ApiKey, tc->Snagwell.ApiKey);
}

// Applies one file. A path whose status cannot be read contributes nothing; it counts as
// absent when nothing is there and as ignored for any other failure (a directory on the way
// that cannot be searched).
void applyFile(const std::string& path, Config& config, const fileTrace& trace,
               platform::env::Env& env) {
  // Recorded before anything can fail, so even an absent file appears in the trace under its path.
  if (trace.outcome != nullptr) trace.outcome->Path = path;
  if (auto st = env.Stat(path); !st) {
    int err = st.error().code();
    // ENOENT and ENOTDIR mean nothing is there, so the outcome is left untouched; any other status
    // error, such as an unsearchable directory on the way, marks the file ignored with its
    // message.
    if (err != ENOENT && err != ENOTDIR) ignored(trace, st.error().message());
    return;
  }
  auto text = env.ReadFile(path);
  if (!text) return ignored(trace, text.error().message());
  applyText(*text, config, path, trace);
}

}  // namespace

// The span views the static array, so it stays valid for the program's life.
std::span<const ConfigKey> ConfigKeys() { return kKeys; }

void ApplyTomlConfig(const std::string& path, Config& config, platform::env::Env& env) {
  applyFile(path, config, {}, env);
}

// No path and no trace, so a refused or wrong-typed text is dropped silently.
void ApplyTomlText(std::string_view text, Config& config) { applyText(text, config, "", {}); }

Config BuildConfig(const ConfigSources& sources, ConfigTrace* trace, platform::env::Env& env) {
  Config config;
  config.ConfigBaseDir = sources.ConfigBaseDir;
  fileTrace system;
  if (trace != nullptr) {
    *trace = ConfigTrace{};
    trace->Home = sources.Home;
    // Both files share one Origins map; the user's file, applied second, overwrites the origin of
    // any key it sets.
    system = {&trace->System, &trace->Origins};
  }
  applyFile(sources.SystemPath, config, system, env);
  // Without a non-empty home only the system file applies, and trace->User stays unset.
  if (!sources.Home || sources.Home->empty()) return config;
  fileTrace user;
  if (trace != nullptr) user = {&trace->User.emplace(), &trace->Origins};
  // Applied after the system file, so its non-empty values win.
  applyFile(platform::CleanPath(*sources.Home + "/.config/quorvane/quarl.toml"), config, user, env);
  return config;
}

ConfigSources NodeConfigSources(platform::env::Env& env) {
  ConfigSources sources;
  sources.SystemPath = env.NodePath(kSystemConfigPath);
  sources.ConfigBaseDir = env.NodePath(kConfigBaseDir);
  // HOME may be unset; BuildConfig then reads the system file only.
  sources.Home = env.Getenv("HOME");
  return sources;
}

Config NewConfig(platform::env::Env& env) {
  return BuildConfig(NodeConfigSources(env), nullptr, env);
}

const char* Version() { return kVersion; }

std::string UserAgent() { return std::string("Quorvane-Quarl/") + kVersion; }

}  // namespace quarl
