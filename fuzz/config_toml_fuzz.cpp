// A configuration file of any content: applying it never crashes, and a file either applies
// as a whole or leaves every value as it was. The text is applied twice, over the defaults and
// over a record of marker values: a value the file sets is the same in both, and once anything
// applied, the file parses, has no known key of the wrong type, and each of its known keys
// (spelled exactly) holds the value it set.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "platform/base/file.h"
#include "quarl/config.h"
#include "quarl/toml_guard.h"

namespace {

struct Field {
  std::string_view table, key;
  std::function<std::string&(quarl::Config&)> text;  // null for the port
};

const std::vector<Field>& fields() {
  static const std::vector<Field> all = {
      {"database", "path", [](quarl::Config& c) -> std::string& { return c.DBPath; }},
      {"metric_gate", "host", [](quarl::Config& c) -> std::string& { return c.MetricGate.Host; }},
      {"metric_gate", "port", nullptr},
      {"offsite_backup", "mysql_status_path",
       [](quarl::Config& c) -> std::string& { return c.OffsiteBackup.MysqlStatusPath; }},
      {"malware_scan", "result_path",
       [](quarl::Config& c) -> std::string& { return c.MalwareScan.ResultPath; }},
      {"quorvane_api", "base_url",
       [](quarl::Config& c) -> std::string& { return c.QuorvaneApi.BaseUrl; }},
      {"abuseip_db", "bad_ip_list_path",
       [](quarl::Config& c) -> std::string& { return c.BadIpBlocklist.ListFilePath; }},
      {"abuseip_db", "qv_api_set_name",
       [](quarl::Config& c) -> std::string& { return c.BadIpBlocklist.NftFilterName; }},
      {"abuseip_db", "qv_api_chain_name",
       [](quarl::Config& c) -> std::string& { return c.BadIpBlocklist.NftChainName; }},
      {"abuseip_db", "nginx_blocklist_path",
       [](quarl::Config& c) -> std::string& { return c.BadIpBlocklist.NginxBlocklistPath; }},
      {"snagwell", "log_path", [](quarl::Config& c) -> std::string& { return c.Snagwell.LogPath; }},
      {"snagwell", "endpoint",
       [](quarl::Config& c) -> std::string& { return c.Snagwell.Endpoint; }},
      {"snagwell", "api_key", [](quarl::Config& c) -> std::string& { return c.Snagwell.ApiKey; }},
  };
  return all;
}

std::string valueOf(const Field& f, quarl::Config& c) {
  return f.text ? f.text(c) : std::to_string(c.MetricGate.Port);
}

// Values no file sets in practice.
quarl::Config markers() {
  quarl::Config c;
  for (const Field& f : fields()) {
    if (f.text) f.text(c) = "/\x01marker." + std::string(f.key);
  }
  c.MetricGate.Port = -77777;
  return c;
}

// Checks a file that applied against the TOML reader's own view of it: of the text that the
// guard hands the reader, since the raw text may be one the reader must not see.
void checkApplied(std::string_view text, quarl::Config& applied) {
  std::optional<std::string> readable = quarl::TextForTomlReader(text);
  if (!readable) std::abort();
  toml::parse_result parsed = toml::parse(*readable);
  if (!parsed) std::abort();
  const toml::table& root = parsed.table();
  for (const Field& f : fields()) {
    const toml::node* t = root.get(f.table);
    if (t == nullptr) continue;
    if (!t->is_table()) std::abort();
    const toml::node* n = t->as_table()->get(f.key);
    if (n == nullptr) continue;
    if (!f.text) {
      if (!n->is_integer()) std::abort();
      int64_t port = n->as_integer()->get();
      if (port != 0 && applied.MetricGate.Port != port) std::abort();
      continue;
    }
    if (!n->is_string()) std::abort();
    const std::string& v = n->as_string()->get();
    if (v.empty()) continue;
    if (f.key == "path") {
      if (v.front() == '/' && applied.DBPath != platform::CleanPath(v)) std::abort();
    } else if (f.text(applied) != v) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quarl::Config config;
  quarl::ApplyTomlText(text, config);
  // Texts never become empty and the defaults' fixed fields never change.
  if (config.MetricGate.Host.empty() || config.DBPath.empty() ||
      config.ConfigBaseDir != "/etc/quorvane" ||
      config.Snagwell.ChallengeTTL != std::chrono::minutes(30)) {
    std::abort();
  }
  if (!config.DBPath.starts_with("/")) std::abort();

  quarl::Config defaults;
  const quarl::Config marked = markers();
  quarl::Config over_marked = marked;
  quarl::ApplyTomlText(text, over_marked);
  bool any = false;
  for (const Field& f : fields()) {
    quarl::Config d = defaults, m = marked;
    std::string a = valueOf(f, config), b = valueOf(f, over_marked);
    bool untouched = a == valueOf(f, d) && b == valueOf(f, m);
    if (!untouched && a != b) std::abort();
    any = any || b != valueOf(f, m);
  }
  if (any) checkApplied(text, over_marked);
  return 0;
}
