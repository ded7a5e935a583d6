// Node facts: whether alerting is on, the number of logical CPUs the process may use, and
// whether the node belongs to a cluster. The two settings-based facts come from common.json,
// re-read at every scrape; when a read fails the last good settings are exported.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "collector/shared_read_internal.h"
#include "platform/base/error.h"
#include "platform/env/env.h"
#include "platform/metrics/metrics.h"
#include "quarl/node_environment.h"

namespace collector {

class NodeInfoCollector : public platform::metrics::Collector {
 public:
  // Use NewNodeInfoCollector, which reads the settings first. `env` must outlive the
  // collector; a failed read during a scrape is logged through env.Log.
  NodeInfoCollector(platform::env::Env& env, quarl::NodeEnvironment node_env,
                    quarl::CommonConfig initial);

  void Describe(platform::metrics::DescSink& out) const override;
  // Thread-safe: concurrent calls share commonConfig_, swapped as a whole, and the reads of
  // common.json under way: a scrape that finds one for the same version of the file takes its
  // outcome instead of reading the file again.
  void Collect(platform::metrics::MetricSink& out) override;

 private:
  platform::Result<quarl::CommonConfig> readCommonConfig();

  platform::env::Env& env_;
  const quarl::NodeEnvironment nodeEnv_;
  // The last settings read successfully; never null, never changed in place.
  std::atomic<std::shared_ptr<const quarl::CommonConfig>> commonConfig_;
  const platform::metrics::DescPtr alertingEnabledDesc_;
  const platform::metrics::DescPtr cpuCountDesc_;
  const platform::metrics::DescPtr isPartOfClusterDesc_;
  SharedRead<platform::Result<quarl::CommonConfig>> reads_;
};

// Reads common.json in `config_dir`. When that fails, the error reads "failed to load common
// config: " and the read's error (its cause kept); metric_gate logs it and ends with status 1.
platform::Result<std::shared_ptr<NodeInfoCollector>> NewNodeInfoCollector(
    platform::env::Env& env, const std::string& config_dir);

// The number of CPUs in the process's affinity set when the process started (at least 1).
int CpuCountAtStart();

}  // namespace collector
