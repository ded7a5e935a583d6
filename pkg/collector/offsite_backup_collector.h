// The latest recorded outcome of each offsite backup type and the seconds since it was last
// confirmed, read from the state database at every scrape, plus whether every type was read.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/metrics/metrics.h"
#include "quarl/database.h"

namespace collector {

class OffsiteBackupCollector : public platform::metrics::Collector {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `now` is the wall clock (replaceable for tests).
  OffsiteBackupCollector(quarl::StateDB db, std::vector<std::string> backup_types,
                         Clock now = std::chrono::system_clock::now);

  void Describe(platform::metrics::DescSink& out) const override;
  // Thread-safe: the handle is a pool; everything else is read-only.
  void Collect(platform::metrics::MetricSink& out) override;

 private:
  const quarl::StateDB db_;  // shared with the gateway; never closed here
  const std::vector<std::string> backupTypes_;
  const Clock now_;
  const platform::metrics::DescPtr statusDesc_;
  const platform::metrics::DescPtr lastCheckedDesc_;
  const platform::metrics::DescPtr scrapeSuccessDesc_;
};

std::shared_ptr<OffsiteBackupCollector> NewOffsiteBackupCollector(
    quarl::StateDB db, std::vector<std::string> backup_types);

// The whole seconds from the Unix second `last_checked_at` to `now`, rounded down (also when
// negative); -1 when `last_checked_at` is not above 0.
double SecondsSinceChecked(int64_t last_checked_at, std::chrono::system_clock::time_point now);

}  // namespace collector
