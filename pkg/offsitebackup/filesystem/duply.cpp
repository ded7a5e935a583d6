/*
 * Turns duply's status report into dated backup entries, sorts a failed run's output into one of
 * three error kinds, and judges whether the newest entry falls inside a time window.
 * ParseDuplyStatus splits the report into lines and uses a regex to pick out each line's type and
 * date. It passes the date to ParseDuplyTimestamp, whose small cursor helpers consume from a
 * string_view. CheckDuplyRecentBackupAt sorts the entries newest first, prints the newest one, and
 * compares its time with now minus the window. ParseDuplyError looks only for two fixed phrases in
 * the text.
 */
#include "offsitebackup/filesystem/duply.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "platform/base/strings.h"
#include "platform/time/format.h"

namespace offsitebackup::filesystem {

namespace {

// Group 1 is the type and group 2 the whole date, filled in that order by PartialMatch. The
// pattern is loose: \s+ accepts tabs and \d+ any digit count, so "Sep\t1" or a five-digit year
// still match here and are rejected later by ParseDuplyTimestamp. Requiring \s+ after the type
// rejects "Fullx" and "Full2", and with no end anchor a trailing column such as "   1" is allowed.
constexpr char kChainLine[] =
    R"(^(Incremental|Full)\s+((Mon|Tue|Wed|Thu|Fri|Sat|Sun)\s+(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)\s+\d+\s+\d+:\d+:\d+\s+\d+))";

// Consumes one or more blanks.
bool blanks(std::string_view& s) {
  // Only the space character counts, so a tab inside a date fails here.
  if (s.empty() || s[0] != ' ') return false;
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return true;
}

// Consumes between min and max ASCII digits and gives their value.
bool digits(std::string_view& s, size_t min, size_t max, int64_t& value) {
  // n counts the digits taken while value accumulates them. Callers pass max of at most 4, so
  // value cannot overflow. For example, "001" with max 2 stops after "00", giving value 0 and
  // leaving "1" unconsumed.
  size_t n = 0;
  value = 0;
  while (n < s.size() && n < max && s[n] >= '0' && s[n] <= '9') value = value * 10 + (s[n++] - '0');
  // On failure s is left untouched, though value may already hold the partial digits.
  if (n < min) return false;
  s.remove_prefix(n);
  return true;
}

// Consumes one of the names and gives its index.
template <size_t N>
bool name(std::string_view& s, const std::array<std::string_view, N>& names, int& index) {
  // The first prefix that matches wins, and the match is case sensitive, so "sep" fails.
  for (size_t i = 0; i < N; ++i) {
    if (s.starts_with(names[i])) {
      s.remove_prefix(names[i].size());
      index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu",
                                                       "Fri", "Sat", "Sun"};
// The index is 0-based, so callers add 1 to get the civil month.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// The already-running phrase is tested first, so output holding both phrases gives
// kAlreadyRunning. Matching is by case-sensitive substring, and empty output gives the generic
// error.
platform::Error ParseDuplyError(std::string_view output) {
  if (output.find("Another duplicity instance is already running with this archive directory") !=
      std::string_view::npos) {
    return platform::Error("duply already running", platform::ErrorKind::kAlreadyRunning);
  }
  if (output.find("ThrottlingException") != std::string_view::npos) {
    return platform::Error("aws throttling error", platform::ErrorKind::kThrottled);
  }
  return platform::Error("unknown duply error");
}

// The fields are consumed strictly left to right. The weekday is read only to step over it and is
// never compared with the date. Example: "Wed Dec 16   05:02:27    2026" gives month index 11, day
// 16, time 05:02:27 and year 2026, since blanks swallows runs of spaces.
platform::Result<platform::time::Time> ParseDuplyTimestamp(std::string_view text) {
  std::string_view s = text;
  int weekday = 0, month = 0;
  int64_t day = 0, hour = 0, minute = 0, second = 0, year = 0;
  auto bad = [&](std::string_view why) {
    return platform::Fail("cannot read duply date " + platform::Quote(text) + ": " +
                          std::string(why));
  };
  if (!name(s, kWeekdays, weekday)) return bad("no weekday");
  if (!blanks(s) || !name(s, kMonths, month)) return bad("no month");
  if (!blanks(s) || !digits(s, 1, 2, day)) return bad("no day of month");
  // The hour may have one or two digits, while minutes and seconds need exactly two.
  if (!blanks(s) || !digits(s, 1, 2, hour) || hour > 23) return bad("hour out of range");
  if (!s.starts_with(':')) return bad("no minutes");
  s.remove_prefix(1);
  if (!digits(s, 2, 2, minute) || minute > 59) return bad("minutes out of range");
  if (!s.starts_with(':')) return bad("no seconds");
  s.remove_prefix(1);
  if (!digits(s, 2, 2, second) || second > 59) return bad("seconds out of range");
  // "225" fails the four-digit minimum. "20255" reads 2025 and then fails at the next check
  // because "5" is left over.
  if (!blanks(s) || !digits(s, 4, 4, year)) return bad("no four-digit year");
  if (!s.empty()) return bad("extra text after the year");
  // Whether the day fits the month is checked only here. Feb 29 passes in 2024 but fails in 2025,
  // and Apr 31 and day 0 both fail.
  if (!platform::time::ValidDate(year, month + 1, static_cast<int>(day))) {
    return bad("day out of range");
  }
  return platform::time::Unix(
      platform::time::UnixFromCivil(year, month + 1, static_cast<int>(day), static_cast<int>(hour),
                                    static_cast<int>(minute), static_cast<int>(second)));
}

std::vector<DuplyBackupEntry> ParseDuplyStatus(std::string_view output) {
  // Compiled at every call: the report is read once per run.
  RE2 re(kChainLine);
  std::vector<DuplyBackupEntry> entries;
  size_t start = 0;
  for (;;) {
    // A final line with no '\n' gets npos, and substr with npos keeps the rest of the text.
    size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? end : end - start);
    // Trimming drops the CR of CRLF endings and leading non-breaking spaces, so the ^ anchor then
    // sees the type first.
    line = platform::TrimUnicodeSpace(line);
    std::string type, date;
    if (RE2::PartialMatch(line, re, &type, &date)) {
      // A line whose date fails to parse is dropped without any message.
      if (auto t = ParseDuplyTimestamp(date)) entries.push_back({type, *t});
    }
    // A trailing '\n' yields one more, empty line that matches nothing before the loop ends.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return entries;
}

bool CheckDuplyRecentBackup(std::vector<DuplyBackupEntry>& entries, int window_hours,
                            platform::env::Env& env) {
  return CheckDuplyRecentBackupAt(entries, window_hours, env.Now(), env);
}

bool CheckDuplyRecentBackupAt(std::vector<DuplyBackupEntry>& entries, int window_hours,
                              platform::time::Time now, platform::env::Env& env) {
  if (entries.empty()) return false;
  // stable_sort keeps equal timestamps in report order and reorders the caller's vector in place.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.CreatedAt > b.CreatedAt; });
  const DuplyBackupEntry& newest = entries.front();
  env.Out("Most recent backup: Type=" + newest.Type +
          ", CreatedAt=" + platform::time::FormatTime(newest.CreatedAt) + "\n");
  // The bound is inclusive. With now 2025-09-02 03:00:03 and 25 hours, limit is 2025-09-01
  // 02:00:03; an entry at exactly that time passes, one second earlier fails, and any future time
  // passes.
  platform::time::Time limit = platform::time::Add(now, -std::chrono::hours(window_hours));
  return !(newest.CreatedAt < limit);
}

}  // namespace offsitebackup::filesystem
