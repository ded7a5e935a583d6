/*
 * Reads both sides of the MySQL backup check and compares them. ParseMysqlBackupStatus turns the
 * backup job's JSON file into a StatusMap, and FetchDatabases runs the MySQL client with one query
 * and passes its output to ParseMysqlDbInfoOutput. Both sides read their times through
 * ParseMysqlTime. CheckMysqlBackupHealth runs FilterOutdatedBackupsAt before GetMissedMysqlBackups
 * with the same now, so outdated log lines come before missing ones.
 */
#include "offsitebackup/mysql/mysql_status.h"

#include <set>

#include "platform/base/strings.h"
#include "platform/text/json.h"
#include "platform/time/format.h"

namespace offsitebackup::mysql {

namespace json = platform::text::json;

using platform::Fail;

namespace {

constexpr char kQuery[] =
    "SELECT table_schema, MIN(create_time) as created_at FROM INFORMATION_SCHEMA.TABLES GROUP BY "
    "table_schema";

// Reads exactly n ASCII digits into value and consumes them only on success. For "2025-09" with
// n=4, value becomes 2025 and s becomes "-09".
bool digitsExact(std::string_view& s, size_t n, int64_t& value) {
  if (s.size() < n) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return true;
}

bool expect(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

// Consumes s from left to right and fails at the first mismatch, quoting the whole text in the
// message.
platform::Result<platform::time::Time> ParseMysqlTime(std::string_view text, char separator) {
  std::string_view s = text;
  auto bad = [&](std::string_view why) {
    return Fail("parsing time " + platform::Quote(text) + ": " + std::string(why));
  };
  int64_t year, month, day, hour, minute, second;
  if (!digitsExact(s, 4, year) || !expect(s, '-') || !digitsExact(s, 2, month) || !expect(s, '-') ||
      !digitsExact(s, 2, day)) {
    return bad("want a date YYYY-MM-DD");
  }
  // ValidDate then rejects days such as 2025-02-29, while 2024-02-29 passes.
  if (month < 1 || month > 12) return bad("month out of range");
  if (!platform::time::ValidDate(year, static_cast<int>(month), static_cast<int>(day))) {
    return bad("day out of range");
  }
  // A blank separator accepts a run of spaces, as the client prints them; any other separator must
  // appear exactly once.
  if (separator == ' ') {
    if (s.empty() || s[0] != ' ') return bad("want blanks between date and time");
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  } else if (!expect(s, separator)) {
    return bad(std::string("want \"") + separator + "\" between date and time");
  }
  // The hour takes one or two digits, so "2:00:03" and "02:00:03" both give hour 2.
  if (!digitsExact(s, 1, hour)) return bad("want an hour");
  if (!s.empty() && s[0] >= '0' && s[0] <= '9') {
    hour = hour * 10 + (s[0] - '0');
    s.remove_prefix(1);
  }
  if (hour > 23) return bad("hour out of range");
  if (!expect(s, ':') || !digitsExact(s, 2, minute)) return bad("want minutes in two digits");
  if (minute > 59) return bad("minutes out of range");
  if (!expect(s, ':') || !digitsExact(s, 2, second)) return bad("want seconds in two digits");
  if (second > 59) return bad("seconds out of range");
  int64_t nanos = 0;
  // The fraction keeps its first nine digits. For ".5", n=1 and nanos=5, then eight
  // multiplications by ten give 500000000. Digits past the ninth are consumed but dropped.
  if (!s.empty() && (s[0] == '.' || s[0] == ',')) {
    s.remove_prefix(1);
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      if (n < 9) nanos = nanos * 10 + (s[n] - '0');
      ++n;
    }
    if (n == 0) return bad("want digits after the decimal mark");
    for (size_t i = n; i < 9; ++i) nanos *= 10;
    s.remove_prefix(n);
  }
  // A trailing 'Z', an offset or a '\r' fails here, and the result is taken as UTC.
  if (!s.empty()) return bad("extra text " + platform::Quote(s));
  return platform::time::Unix(
      platform::time::UnixFromCivil(year, static_cast<int>(month), static_cast<int>(day),
                                    static_cast<int>(hour), static_cast<int>(minute),
                                    static_cast<int>(second)),
      static_cast<int32_t>(nanos));
}

platform::Result<StatusMap> ParseMysqlBackupStatus(std::string_view data) {
  simdjson::dom::parser parser;
  auto root = json::Parse(parser, data);
  if (!root) return Fail(root.error());
  StatusMap out;
  // A JSON null yields an empty map, just as {} does.
  if (root->is_null()) return out;
  if (!root->is_object()) {
    return Fail(json::TypeError(*root, "value", "map[string]mysql.rawBackupStatus"));
  }
  // A member without last_backup leaves the string empty, which ParseMysqlTime rejects, and any
  // failing member fails the whole file.
  for (auto member : simdjson::dom::object(*root)) {
    std::string last_backup;
    auto s = json::DecodeObject(member.value, "mysql.rawBackupStatus",
                                {{"last_backup", [&](json::Element v) {
                                    return json::DecodeString(v, "rawBackupStatus.last_backup",
                                                              last_backup);
                                  }}});
    if (!s) return Fail(s.error());
    auto t = ParseMysqlTime(last_backup, 'T');
    if (!t) return Fail(t.error());
    // A repeated key overwrites the earlier one.
    out[std::string(member.key)] = MysqlBackupStatus{*t};
  }
  return out;
}

platform::Command FetchDatabasesCommand() {
  // -B gives tab-separated batch output with one header line; the empty last field adds no
  // environment.
  platform::Command cmd{kMysqlClient, {"--defaults-file=/root/.my.cnf", "-B", "-e", kQuery}, {}};
  cmd.timeout = kMysqlClientTimeout;
  return cmd;
}

platform::Result<std::vector<DatabaseInfo>> FetchDatabases(platform::env::Env& env) {
  platform::ProcessOutput out = env.RunCommand(FetchDatabasesCommand(), platform::Capture::kStdout);
  if (!out.status) {
    return Fail(platform::Wrap("failed to execute SHOW DATABASES", out.status.error()));
  }
  return ParseMysqlDbInfoOutput(out.output);
}

platform::Result<std::vector<DatabaseInfo>> ParseMysqlDbInfoOutput(std::string_view output) {
  // Trimming first lets blank output or a lone header yield an empty list, and it drops the
  // trailing newline that would otherwise leave a failing empty last line.
  std::string_view text = platform::TrimUnicodeSpace(output);
  std::vector<DatabaseInfo> databases;
  size_t start = 0;
  bool header = true;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!header) {
      // Splits at the first tab; a line without one fails the whole output.
      size_t tab = line.find('\t');
      if (tab == std::string_view::npos) {
        return Fail("unexpected output format from MySQL: " + std::string(line));
      }
      std::string_view name = line.substr(0, tab);
      if (name != "information_schema" && name != "performance_schema") {
        auto t = ParseMysqlTime(line.substr(tab + 1), ' ');
        if (!t) return Fail(platform::Wrap("failed to parse creation time", t.error()));
        databases.push_back({std::string(name), *t});
      }
    }
    header = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return databases;
}

StatusMap FilterOutdatedBackupsAt(const StatusMap& statuses, platform::time::Time now,
                                  platform::env::Env& env) {
  // With now at 2025-09-03 12:00:00, the cutoff is 2025-09-02 00:00:00. A backup at exactly the
  // cutoff is kept, since only strictly earlier ones are outdated.
  platform::time::Time cutoff = platform::time::Add(now, -kBackupWindow);
  StatusMap outdated;
  for (const auto& [name, status] : statuses) {
    if (status.LastBackup < cutoff) {
      env.Log("MySQL database '" + name +
              "' last backup is too old: " + platform::time::FormatTime(status.LastBackup));
      outdated.emplace(name, status);
    }
  }
  return outdated;
}

int64_t GetMissedMysqlBackups(const std::vector<DatabaseInfo>& databases, const StatusMap& statuses,
                              platform::time::Time now, platform::env::Env& env) {
  int64_t missing = 0;
  for (const auto& db : databases) {
    // Any entry, even an outdated one, counts as a backup, and names must match byte for byte.
    if (statuses.contains(db.Name)) continue;
    if (db.CreationTime.IsZero()) continue;
    // This test is inclusive, unlike the outdated one: a schema exactly 36 hours old is missing.
    // One created in the future has a negative age and is not missing.
    if (platform::time::Sub(now, db.CreationTime) >= kBackupWindow) {
      env.Log("MySQL database '" + db.Name +
              "' is missing backup (created: " + platform::time::FormatTime(db.CreationTime) + ")");
      ++missing;
    }
  }
  return missing;
}

Health CheckMysqlBackupHealth(const std::vector<DatabaseInfo>& databases, const StatusMap& statuses,
                              platform::time::Time now, platform::env::Env& env) {
  Health h;
  h.outdated = FilterOutdatedBackupsAt(statuses, now, env);
  h.missing = GetMissedMysqlBackups(databases, statuses, now, env);
  h.healthy = h.outdated.empty() && h.missing == 0;
  return h;
}

}  // namespace offsitebackup::mysql
