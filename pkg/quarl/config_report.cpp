/*
 * Turns a built Config and the ConfigTrace from BuildConfig into the text of the quarl_config show
 * and check commands. Values are written as TOML basic strings or bare integers, and key paths in
 * TOML form. Paths and reasons pass through helpers that keep each line one line with no control
 * character. ShowConfig walks ConfigKeys in order, writes a table header at each change of table,
 * and pairs each key with its origin from trace.Origins and its printer from shownKeys.
 * CheckConfig writes one line per file and gathers the unknown-key lines in a second buffer that
 * it appends after them.
 */
#include "quarl/config_report.h"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/strings.h"

namespace quarl {
namespace {

// A TOML basic string: quotes, backslashes and control characters escaped, so a value always
// stays on its line.
std::string tomlString(std::string_view s) {
  std::string out = "\"";
  // Iterating as unsigned char keeps bytes from 0x80 up out of the c < 0x20 test, so UTF-8
  // sequences are copied byte for byte without escapes.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// A key path in TOML form: bare elements where TOML allows them, quoted ones elsewhere.
std::string tomlKey(const std::vector<std::string>& name) {
  std::string out;
  for (const auto& element : name) {
    // An empty element is never bare, since an empty bare key is not TOML. Any byte outside A-Z,
    // a-z, 0-9, _ and - also forces quotes, so ["snagwell", "log path"] prints as snagwell."log
    // path".
    bool bare = !element.empty();
    for (char c : element) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
      bare = bare && ok;
    }
    if (!out.empty()) out += ".";
    out += bare ? element : tomlString(element);
  }
  return out;
}

// Whether the text is valid UTF-8 without control characters, safe to print as it is.
bool printable(std::string_view text) {
  // ASCII bytes step one at a time, and a lead byte at or above 0x80 steps over its whole
  // sequence. A zero length is taken as bytes that are not UTF-8.
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    uint32_t cp = 0;
    size_t n = c < 0x80 ? 1 : platform::Utf8SequenceLength(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A path as printed: as it is, or in quotes with escapes when it is empty or not printable,
// so that a line stays one line and sends no control character to a terminal.
std::string pathText(std::string_view path) {
  // An empty path is quoted too, so the line shows where the path stands instead of showing
  // nothing.
  return path.empty() || !printable(path) ? platform::Quote(path) : std::string(path);
}

// A message as printed: control characters and bytes that are not UTF-8 become "?".
std::string oneLine(std::string_view text) {
  // Unlike printable, this never rejects the text. A byte with no valid sequence becomes one "?"
  // and the scan moves on by that single byte, while a valid multi-byte sequence is copied whole.
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0;
    size_t n = c < 0x80 ? 1 : platform::Utf8SequenceLength(text, i, cp);
    if (n == 0 || c < 0x20 || c == 0x7f) {
      out.push_back('?');
      i += n == 0 ? 1 : n;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

// Only kIgnored carries text of its own, and the reason goes through oneLine so it cannot split
// the report line.
std::string stateText(const ConfigFileOutcome& f) {
  switch (f.State) {
    case ConfigFileState::kApplied:
      return "applied";
    case ConfigFileState::kAbsent:
      return "absent";
    case ConfigFileState::kIgnored:
      break;
  }
  return "ignored: " + oneLine(f.Reason);
}

// "System file PATH" or "User file PATH (HOME is "H")", with the working directory when the
// path is relative.
std::string systemLabel(const ConfigTrace& trace) {
  return "System file " + pathText(trace.System.Path);
}

// Dereferences both trace.Home and trace.User. Callers test trace.User first, and a user outcome
// exists only when HOME was set and non-empty. A relative path, such as the one HOME "home" gives,
// also names the working directory.
std::string userLabel(const ConfigTrace& trace, std::string_view cwd) {
  std::string home = platform::Quote(*trace.Home);
  std::string label = "User file " + pathText(trace.User->Path) + " (HOME is " + home;
  if (!trace.User->Path.starts_with("/")) {
    label += ", relative to the working directory " + pathText(cwd);
  }
  return label + ")";
}

// The user file's line when there is none.
std::string userSkipped(const ConfigTrace& trace) {
  // Called only when there is no user outcome, so a Home that is present here means it was empty.
  return trace.Home ? "User file: skipped, HOME is empty" : "User file: skipped, HOME is unset";
}

// A null printer means the value itself is never written.
struct shownKey {
  std::string_view id;  // "table.key", as in ConfigTrace::Origins
  std::function<std::string(const Config&)> value;
};

// Built once on first use. ShowConfig finds entries by id, so their order here does not matter,
// and a ConfigKeys id missing from this list prints as an empty string. The port is written bare
// so that it reads back as an integer.
const std::vector<shownKey>& shownKeys() {
  static const std::vector<shownKey> keys = {
      {"database.path", [](const Config& c) { return tomlString(c.DBPath); }},
      {"metric_gate.host", [](const Config& c) { return tomlString(c.MetricGate.Host); }},
      {"metric_gate.port", [](const Config& c) { return std::to_string(c.MetricGate.Port); }},
      {"offsite_backup.mysql_status_path",
       [](const Config& c) { return tomlString(c.OffsiteBackup.MysqlStatusPath); }},
      {"malware_scan.result_path",
       [](const Config& c) { return tomlString(c.MalwareScan.ResultPath); }},
      {"quorvane_api.base_url", [](const Config& c) { return tomlString(c.QuorvaneApi.BaseUrl); }},
      {"abuseip_db.bad_ip_list_path",
       [](const Config& c) { return tomlString(c.BadIpBlocklist.ListFilePath); }},
      {"abuseip_db.qv_api_set_name",
       [](const Config& c) { return tomlString(c.BadIpBlocklist.NftFilterName); }},
      {"abuseip_db.qv_api_chain_name",
       [](const Config& c) { return tomlString(c.BadIpBlocklist.NftChainName); }},
      {"abuseip_db.nginx_blocklist_path",
       [](const Config& c) { return tomlString(c.BadIpBlocklist.NginxBlocklistPath); }},
      {"snagwell.log_path", [](const Config& c) { return tomlString(c.Snagwell.LogPath); }},
      {"snagwell.endpoint", [](const Config& c) { return tomlString(c.Snagwell.Endpoint); }},
      {"snagwell.api_key", nullptr},  // a secret: only whether it is set is shown
  };
  return keys;
}

}  // namespace

std::string ShowConfig(const Config& config, const ConfigTrace& trace, std::string_view cwd) {
  std::string out = "# The configuration in force, with the origin of each value.\n";
  out += "# " + systemLabel(trace) + ": " + stateText(trace.System) + "\n";
  if (trace.User) {
    out += "# " + userLabel(trace, cwd) + ": " + stateText(*trace.User) + "\n";
  } else {
    out += "# " + userSkipped(trace) + "\n";
  }
  // duration_cast truncates to whole minutes, so the default 30 minutes prints 30 and 90 seconds
  // would print 1.
  out +=
      "# No key sets the configuration directory " + pathText(config.ConfigBaseDir) +
      " or the challenge time-to-live of " +
      std::to_string(
          std::chrono::duration_cast<std::chrono::minutes>(config.Snagwell.ChallengeTTL).count()) +
      " minutes.\n";

  // table starts empty, so the first key always opens a header, and later headers come only at a
  // change of table.
  std::string_view table;
  for (const ConfigKey& k : ConfigKeys()) {
    if (k.Table != table) {
      table = k.Table;
      out += fmt::format("\n[{}]\n", table);
    }
    std::string id = fmt::format("{}.{}", k.Table, k.Key);
    std::string origin = "default";
    // A key absent from Origins was set by no file. When Written is set, for example "state/q.db"
    // for a database path, the origin adds it and marks a relative one.
    if (auto it = trace.Origins.find(id); it != trace.Origins.end()) {
      origin = pathText(it->second.File);
      if (!it->second.Written.empty()) {
        origin += ", written " + tomlString(it->second.Written);
        if (!it->second.Written.starts_with("/")) origin += " (relative to the working directory)";
      }
    }
    const shownKey* shown = nullptr;
    for (const auto& s : shownKeys()) {
      if (s.id == id) shown = &s;
    }
    // A set API key goes on a comment line, so the secret never appears and the text still parses
    // as TOML. An unset key, like any key without a printer, prints as an empty string.
    if (shown != nullptr && shown->value) {
      out += fmt::format("{} = {}  # {}\n", k.Key, shown->value(config), origin);
    } else if (id == "snagwell.api_key" && !config.Snagwell.ApiKey.empty()) {
      out += fmt::format("# {} is set and not shown  # {}\n", k.Key, origin);
    } else {
      out += fmt::format("{} = \"\"  # {}\n", k.Key, origin);
    }
  }
  return out;
}

// Status starts clean. An ignored file fails the check whatever `strict` is, while unknown keys
// fail it only when strict. Warning lines collect separately so that they follow both file lines,
// in file order.
CheckReport CheckConfig(const ConfigTrace& trace, bool strict, std::string_view cwd) {
  CheckReport report;
  std::string warnings;
  auto file = [&](const ConfigFileOutcome& f, const std::string& label, std::string_view who) {
    report.Text += label + ": " + stateText(f) + "\n";
    if (f.State == ConfigFileState::kIgnored) report.Status = kCheckFailed;
    for (const auto& u : f.Unknown) {
      warnings +=
          fmt::format("{}: {} file {}: no program reads the {} {}\n", strict ? "Error" : "Warning",
                      who, pathText(f.Path), u.Table ? "table" : "key", tomlKey(u.Name));
      if (strict) report.Status = kCheckFailed;
    }
  };
  std::string user_label = trace.User ? userLabel(trace, cwd) : userSkipped(trace);
  file(trace.System, systemLabel(trace), "system");
  if (trace.User) {
    file(*trace.User, user_label, "user");
  } else {
    report.Text += user_label + "\n";
  }
  report.Text += warnings;
  return report;
}

}  // namespace quarl
