// A configuration file of any content, as the user file: tracing never changes the settings
// built; a file that does not apply leaves the defaults; show prints one line per item with no
// control character, reads back as TOML holding the settings in force (the API key left out and
// never printed), and check gives every file one line.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "platform/base/file.h"
#include "platform/env/env.h"
#include "quarl/config.h"
#include "quarl/config_report.h"
#include "temp_dir.h"

namespace {

// Flattens every reported setting into "table.key" and its text, with the port in decimal. The API
// key is left out and compared on its own at 203 and 216, since it is never read back from the
// shown text.
std::map<std::string, std::string> values(const quarl::Config& c) {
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
  };
}

// Lines end in "\n" and hold no other control character.
void checkLines(std::string_view text) {
  // Empty text, or text whose last byte is not a line feed, fails.
  if (text.empty() || text.back() != '\n') std::abort();
  for (unsigned char c : text) {
    // DEL (0x7f) counts as a control character along with everything below space except the line
    // feed.
    if ((c < 0x20 && c != '\n') || c == 0x7f) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The directory and home are made once per process. Each input only overwrites the user file.
  static TempDir dir("config_report_fuzz");
  static const std::string home = dir.path() + "/home";
  static const bool made = bool(platform::MkdirAll(home + "/.config/quorvane", 0755));
  if (!made) std::abort();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!platform::WriteFile(home + "/.config/quorvane/quarl.toml", text, 0644)) std::abort();
  quarl::ConfigSources sources{dir.path() + "/absent.toml", home};

  quarl::Config plain = quarl::BuildConfig(sources, nullptr, platform::env::DefaultEnv());
  quarl::ConfigTrace trace;
  quarl::Config traced = quarl::BuildConfig(sources, &trace, platform::env::DefaultEnv());
  if (values(plain) != values(traced) || plain.Snagwell.ApiKey != traced.Snagwell.ApiKey) {
    std::abort();
  }
  if (!trace.User || trace.System.State != quarl::ConfigFileState::kAbsent) std::abort();
  // A user file that did not apply must give a reason and leave every value at its default.
  if (trace.User->State != quarl::ConfigFileState::kApplied) {
    if (trace.User->Reason.empty() || values(plain) != values(quarl::Config{})) std::abort();
  }

  std::string shown = quarl::ShowConfig(traced, trace, dir.path());
  checkLines(shown);
  toml::parse_result parsed = toml::parse(shown);
  if (!parsed) std::abort();
  const toml::node* key = parsed.table().at_path("snagwell.api_key").node();
  // The key must appear exactly when it is non-empty.
  if (traced.Snagwell.ApiKey.empty() ? key == nullptr : key != nullptr) std::abort();
  std::map<std::string, std::string> read_back;
  // Each top-level node is treated as a table. Integers are read back as decimal text and
  // everything else as a string, matching values().
  for (const auto& [table, node] : parsed.table()) {
    for (const auto& [key, value] : *node.as_table()) {
      std::string id = std::string(table.str()) + "." + std::string(key.str());
      if (id == "snagwell.api_key") continue;
      read_back[id] =
          value.is_integer() ? std::to_string(value.as_integer()->get()) : value.as_string()->get();
    }
  }
  if (read_back != values(traced)) std::abort();

  // Runs check in both modes. The result is clean only when the user file applied and, in strict
  // mode, had no unknown keys.
  for (bool strict : {false, true}) {
    quarl::CheckReport check = quarl::CheckConfig(trace, strict, dir.path());
    checkLines(check.Text);
    bool clean = trace.User->State == quarl::ConfigFileState::kApplied &&
                 (!strict || trace.User->Unknown.empty());
    if ((check.Status == quarl::kCheckClean) != clean) std::abort();
  }
  return 0;
}
