/*
 * Exports three node gauges at every scrape: whether alerting is enabled and whether the node is
 * in a cluster, both from common.json, and the CPU count fixed when the program loads. Collect
 * gets fresh settings through readCommonConfig, which hands reads of the same file version to
 * reads_, so overlapping scrapes share one read. A successful read replaces commonConfig_ as a
 * whole record; a failed one is logged and the previous record stays. NewNodeInfoCollector does
 * the first read itself, so commonConfig_ holds settings from construction on.
 */
#include "collector/node_info_collector.h"

#include <sched.h>
#include <sys/stat.h>

#include "platform/base/file.h"

namespace collector {
namespace {

namespace metrics = platform::metrics;

// Counts the CPUs in the calling thread's affinity set. It gives 1 when the set cannot be
// allocated or read, and never gives less than 1.
int countCpus() noexcept {
  // Large enough for any machine this runs on; CPU_ALLOC sizes the set beyond cpu_set_t.
  constexpr int kMaxCpus = 8192;
  cpu_set_t* set = CPU_ALLOC(kMaxCpus);
  if (!set) return 1;
  // The byte size of the set as allocated. The _S macros need it because the set can be larger
  // than a plain cpu_set_t.
  size_t size = CPU_ALLOC_SIZE(kMaxCpus);
  CPU_ZERO_S(size, set);
  int n = sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : 1;
  CPU_FREE(set);
  return n < 1 ? 1 : n;
}

// Counted while the program loads, so a later change of the affinity set does not show.
const int kCpuCountAtStart = countCpus();

}  // namespace

int CpuCountAtStart() { return kCpuCountAtStart; }

NodeInfoCollector::NodeInfoCollector(platform::env::Env& env, quarl::NodeEnvironment node_env,
                                     quarl::CommonConfig initial)
    : env_(env),
      nodeEnv_(std::move(node_env)),
      commonConfig_(std::make_shared<const quarl::CommonConfig>(std::move(initial))),
      alertingEnabledDesc_(metrics::NewDesc("node_alerting_enabled",
                                            "Whether alerting is enabled for this node", {})),
      cpuCountDesc_(
          metrics::NewDesc("node_cpu_count", "Number of logical CPUs on the machine", {})),
      isPartOfClusterDesc_(metrics::NewDesc("node_is_part_of_cluster",
                                            "Whether the node is part of a cluster setup", {})) {}

void NodeInfoCollector::Describe(metrics::DescSink& out) const {
  out.push_back(alertingEnabledDesc_);
  out.push_back(cpuCountDesc_);
  out.push_back(isPartOfClusterDesc_);
}

platform::Result<quarl::CommonConfig> NodeInfoCollector::readCommonConfig() {
  const std::string path = platform::JoinPath(nodeEnv_.ConfigBaseDir, "common.json");
  // The stat result also supplies the version key under which concurrent reads are shared.
  struct stat st {};
  // A file that is not there or is no regular file is read alone; its error says why.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nodeEnv_.GetCommonConfig();
  // A scrape that arrives while a read for the same file version is under way takes that read's
  // result instead of opening the file again.
  return reads_.Run(FileVersion::Of(st), [&] { return nodeEnv_.GetCommonConfig(); });
}

void NodeInfoCollector::Collect(metrics::MetricSink& out) {
  auto fresh = readCommonConfig();
  // On failure commonConfig_ is left alone, so the gauges keep showing the last settings that were
  // read successfully.
  if (!fresh) {
    env_.Log("failed to load common config: " + fresh.error().message());
  } else {
    // A fresh immutable record is swapped in whole, so a concurrent scrape never sees fields from
    // two versions.
    commonConfig_.store(std::make_shared<const quarl::CommonConfig>(std::move(*fresh)));
  }
  // Loaded once into a local, so both settings-based gauges come from the same record even if
  // another scrape swaps commonConfig_ meanwhile.
  std::shared_ptr<const quarl::CommonConfig> cc = commonConfig_.load();
  out.push_back(metrics::MustNewConstGauge(alertingEnabledDesc_, cc->AlertingEnabled ? 1 : 0));
  out.push_back(metrics::MustNewConstGauge(cpuCountDesc_, CpuCountAtStart()));
  out.push_back(metrics::MustNewConstGauge(isPartOfClusterDesc_, cc->Cluster ? 1 : 0));
}

platform::Result<std::shared_ptr<NodeInfoCollector>> NewNodeInfoCollector(
    platform::env::Env& env, const std::string& config_dir) {
  quarl::NodeEnvironment node_env{config_dir};
  auto cc = node_env.GetCommonConfig();
  // The read's error is kept as the cause, so checks such as kNotExist still match through the
  // wrapper.
  if (!cc) return platform::Fail(platform::Wrap("failed to load common config", cc.error()));
  return std::make_shared<NodeInfoCollector>(env, std::move(node_env), std::move(*cc));
}

}  // namespace collector
