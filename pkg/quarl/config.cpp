#include "quarl/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
// toml++ used header-only, with decoding failures as values rather than exceptions; no
// other file includes it.
#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "platform/base/file.h"
#include "platform/base/strings.h"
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

// The index just past a line break ("\n" or "\r\n") at t[i], or 0 when none is there.
size_t lineBreakAt(std::string_view t, size_t i) {
  if (i < t.size() && t[i] == '\n') return i + 1;
  if (i + 1 < t.size() && t[i] == '\r' && t[i + 1] == '\n') return i + 2;
  return 0;
}

// The non-ASCII characters that the reader takes for blanks (where its test is defined).
bool readerBlank(uint32_t cp) {
  return cp == 0xA0 || cp == 0x1680 || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200B) ||
         cp == 0x202F || cp == 0x205F || cp == 0x2060 || cp == 0x3000 || cp == 0xFEFF;
}

// The TOML reader (toml++ 3.3) reaches an unreachable branch, which is undefined behaviour,
// when it asks whether many non-ASCII characters are white space. It asks that wherever it
// skips white space or scans a bare value, outside strings and comments, and inside a
// multi-line basic string after a backslash: of the character right after it, of each one up
// to a line break when blanks follow it, and, for a line-ending backslash, of each character
// after the line break until the first that is not white space. TOML allows non-ASCII text
// only inside strings and comments (and a byte-order mark at the start, which the reader skips
// itself), so this scan refuses every text with such a byte elsewhere, and a non-ASCII
// character after a backslash before its line break; those texts do not decode anyway. A
// non-ASCII character that ends the white space after a line-ending backslash is valid: there
// the backslash and the white space it drops are dropped from the text, which then reads the
// same without the question being asked. To agree with the reader on where strings are, a
// quote must stand where a key or value may begin (not inside a bare value, which the reader
// scans up to white space, a comma, a bracket or "#"), and code holds no control characters;
// texts that break these rules are invalid TOML too. The reader stops at its first error, so
// only its path up to that point matters. Returns the text to give the reader, or nothing for
// a text the reader must not see.
std::optional<std::string> textForTomlReader(std::string_view t) {
  enum class In { kCode, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral } in = In::kCode;
  auto nonAscii = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
  auto run = [&](size_t i, char q) {
    size_t n = 0;
    while (i + n < t.size() && t[i + n] == q) ++n;
    return n;
  };
  char last = '\n';  // the last character of code that is not a blank or tab
  // Whether a key may stand here (a dot then joins dotted keys, not a number's fraction), and
  // the open arrays ('a') and inline tables ('t').
  bool key_context = true;
  bool bare = false;  // inside a bare value (number, boolean, date), which only a terminator ends
  std::string open;
  std::string mended;  // the text before `copied`, without dropped white space
  size_t copied = 0;
  // The reader skips a byte-order mark at the start.
  size_t begin = t.starts_with("\xef\xbb\xbf") ? 3 : 0;
  for (size_t i = begin; i < t.size(); ++i) {
    char c = t[i];
    auto uc = static_cast<unsigned char>(c);
    switch (in) {
      case In::kCode:
        if (nonAscii(c) || uc == 0x7F || (uc < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
          return std::nullopt;
        }
        if (bare) {
          if (std::string_view(" \t\r\n,]}#").find(c) == std::string_view::npos) {
            if (c == '"' || c == '\'') return std::nullopt;
            last = c;
            break;
          }
          bare = false;
        }
        if (!key_context &&
            std::string_view(" \t\r\n#\"'[]{},=").find(c) == std::string_view::npos) {
          bare = true;
          last = c;
          break;
        }
        if (c == '#') {
          in = In::kComment;
        } else if (c == '"' || c == '\'') {
          std::string_view openers = key_context ? "=[,{.\n" : "=[,{\n";
          if (openers.find(last) == std::string_view::npos) return std::nullopt;
          bool multi = run(i, c) >= 3;
          in = c == '"' ? (multi ? In::kMultiBasic : In::kBasic)
                        : (multi ? In::kMultiLiteral : In::kLiteral);
          if (multi) i += 2;
        } else if (c != ' ' && c != '\t' && c != '\r') {
          if (c == '=') {
            key_context = false;
          } else if (c == '{') {
            open.push_back('t');
            key_context = true;
          } else if (c == '[') {
            if (key_context && last == '\n') {
              // a table header: its name is a key
            } else {
              open.push_back('a');
              key_context = false;
            }
          } else if (c == ']' || c == '}') {
            if (!open.empty()) open.pop_back();
          } else if (c == ',') {
            key_context = !open.empty() && open.back() == 't';
          } else if (c == '\n') {
            key_context = open.empty();
          }
          last = c;
        }
        break;
      case In::kComment:
        if (c == '\n') {
          in = In::kCode;
          last = '\n';
          key_context = open.empty();
        }
        break;
      case In::kBasic:
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in = In::kCode;
          last = '"';
        } else if (c == '\n') {
          return std::nullopt;  // a single-line string never spans lines
        }
        break;
      case In::kLiteral:
        if (c == '\'') {
          in = In::kCode;
          last = '\'';
        } else if (c == '\n') {
          return std::nullopt;
        }
        break;
      case In::kMultiBasic:
      case In::kMultiLiteral: {
        char q = in == In::kMultiBasic ? '"' : '\'';
        if (in == In::kMultiBasic && c == '\\') {
          size_t j = i + 1;
          while (j < t.size() && (t[j] == ' ' || t[j] == '\t')) ++j;
          if (j < t.size() && nonAscii(t[j])) return std::nullopt;
          size_t k = lineBreakAt(t, j);
          if (k == 0) {
            i = j > i + 1 ? j - 1 : i + 1;  // a plain escape skips one character
            break;
          }
          // The white space that a line-ending backslash drops, as the reader sees it.
          while (true) {
            uint32_t cp = 0;
            size_t n = 0;
            if (k < t.size() && (t[k] == ' ' || t[k] == '\t')) {
              ++k;
            } else if (size_t next = lineBreakAt(t, k)) {
              k = next;
            } else if (k < t.size() && nonAscii(t[k]) &&
                       (n = platform::Utf8SequenceLength(t, k, cp)) != 0 && readerBlank(cp)) {
              k += n;
            } else {
              break;
            }
          }
          if (k < t.size() && nonAscii(t[k])) {
            mended.append(t.substr(copied, i - copied));
            copied = k;
          }
          i = k - 1;
          break;
        }
        if (c == q) {
          size_t n = run(i, q);
          if (n >= 3) {
            // Up to two quotes before the closing three belong to the string.
            i += 2 + std::min<size_t>(n - 3, 2);
            in = In::kCode;
            last = q;
          } else {
            i += n - 1;
          }
        }
        break;
      }
    }
  }
  if (copied == 0) return std::string(t);
  mended.append(t.substr(copied));
  return mended;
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
  std::optional<std::string> readable = textForTomlReader(text);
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
