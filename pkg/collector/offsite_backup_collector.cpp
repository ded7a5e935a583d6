/*
 * For each configured backup type, Collect fetches the latest state row and exports its status and
 * the seconds since it was checked, both labelled by type, then one gauge saying whether every
 * query succeeded. A type with no rows exports status 0 and age -1 without counting as a failure.
 * Any other query error is logged, exports the same defaults and sets scrape success to 0.
 * SecondsSinceChecked turns the stored Unix second into an age against env.Now().
 */
#include "collector/offsite_backup_collector.h"

#include <cmath>

#include "repository/queries.h"

namespace collector {

namespace metrics = platform::metrics;

double SecondsSinceChecked(int64_t last_checked_at, const platform::time::Time& now) {
  // A stored value of 0 or below means the backup was never checked, marked by -1.
  if (last_checked_at <= 0) return -1;
  // now - last_checked_at in nanoseconds, saturating at the limits of int64.
  const int64_t ns = platform::time::Sub(now, platform::time::Unix(last_checked_at)).count();
  // Splitting into whole seconds and remainder keeps the result exact where one double could not
  // hold a large nanosecond count. Division truncates toward zero and floor then rounds down: -2.2
  // s gives whole -2 and rest -0.2 s, so floor(-2.2) = -3.
  int64_t whole = ns / 1'000'000'000;
  int64_t rest = ns % 1'000'000'000;
  return std::floor(static_cast<double>(whole) + static_cast<double>(rest) / 1e9);
}

OffsiteBackupCollector::OffsiteBackupCollector(platform::env::Env& env, quarl::StateDB db,
                                               std::vector<std::string> backup_types)
    : env_(env),
      db_(std::move(db)),
      backupTypes_(std::move(backup_types)),
      statusDesc_(metrics::NewDesc("offsite_backup_status",
                                   "Status of the latest offsite backup (1=OK, 0=Not OK)",
                                   {"type"})),
      lastCheckedDesc_(metrics::NewDesc("offsite_backup_last_checked",
                                        "Time in seconds since the offsite backup has been checked",
                                        {"type"})),
      scrapeSuccessDesc_(metrics::NewDesc(
          "offsite_backup_scrape_success",
          "Whether the scrape succeeded for all backup types (1=success, 0=partial/failed)", {})) {}

void OffsiteBackupCollector::Describe(metrics::DescSink& out) const {
  out.push_back(statusDesc_);
  out.push_back(lastCheckedDesc_);
  out.push_back(scrapeSuccessDesc_);
}

void OffsiteBackupCollector::Collect(metrics::MetricSink& out) {
  bool all_read = true;
  for (const auto& type : backupTypes_) {
    repository::OffsiteBackup latest;
    // kNoRows means no backup of this type has been recorded yet, which is not an error.
    auto row = repository::GetLatestState(*db_, type);
    if (row) {
      latest = *row;
    } else if (!row.error().Is(platform::ErrorKind::kNoRows)) {
      env_.Log("offsite_backup_collector: error fetching state for " + type + ": " +
               row.error().message());
      all_read = false;
    }
    // When no row was read, latest keeps its default values. Only a stored status of exactly 1
    // exports 1.
    out.push_back(metrics::MustNewConstGauge(statusDesc_, latest.Status == 1 ? 1 : 0, {type}));
    out.push_back(metrics::MustNewConstGauge(
        lastCheckedDesc_, SecondsSinceChecked(latest.LastCheckedAt, env_.Now()), {type}));
  }
  // Emitted after all types, and also when the type list is empty.
  out.push_back(metrics::MustNewConstGauge(scrapeSuccessDesc_, all_read ? 1 : 0));
}

std::shared_ptr<OffsiteBackupCollector> NewOffsiteBackupCollector(
    platform::env::Env& env, quarl::StateDB db, std::vector<std::string> backup_types) {
  return std::make_shared<OffsiteBackupCollector>(env, std::move(db), std::move(backup_types));
}

}  // namespace collector
