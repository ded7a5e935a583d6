// The latest recorded outcome of each offsite backup type and the seconds since it was last
// confirmed, read from the state database at every scrape, plus whether every type was read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/metrics/metrics.h"
#include "platform/time/time.h"
#include "quarl/database.h"

namespace collector {

class OffsiteBackupCollector : public platform::metrics::Collector {
 public:
  // `env` must outlive the collector: a scrape reads the time from env.Now() and logs a failed
  // query through env.Log.
  OffsiteBackupCollector(platform::env::Env& env, quarl::StateDB db,
                         std::vector<std::string> backup_types);

  void Describe(platform::metrics::DescSink& out) const override;
  // Thread-safe: the handle is a pool; everything else is read-only.
  void Collect(platform::metrics::MetricSink& out) override;

 private:
  platform::env::Env& env_;
  const quarl::StateDB db_;  // shared with the gateway; never closed here
  const std::vector<std::string> backupTypes_;
  const platform::metrics::DescPtr statusDesc_;
  const platform::metrics::DescPtr lastCheckedDesc_;
  const platform::metrics::DescPtr scrapeSuccessDesc_;
};

std::shared_ptr<OffsiteBackupCollector> NewOffsiteBackupCollector(
    platform::env::Env& env, quarl::StateDB db, std::vector<std::string> backup_types);

// The whole seconds from the Unix second `last_checked_at` to `now`, rounded down (also when
// negative); -1 when `last_checked_at` is not above 0.
double SecondsSinceChecked(int64_t last_checked_at, const platform::time::Time& now);

}  // namespace collector
