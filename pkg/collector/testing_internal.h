// A test helper shared by the collector tests: a collector's output as name{labels} -> value.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/metrics/metrics.h"

namespace collector {

// name{label="value",...} -> value of every metric sent, in the order sent.
inline std::vector<std::pair<std::string, double>> Samples(const platform::metrics::MetricSink& s) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& m : s) {
    std::string key = m.desc->fq_name();
    if (!m.labels.empty()) {
      key += "{";
      for (size_t i = 0; i < m.labels.size(); ++i) {
        key += (i ? "," : "") + m.labels[i].name + "=\"" + m.labels[i].value + "\"";
      }
      key += "}";
    }
    out.emplace_back(key, m.value);
  }
  return out;
}

// The bytes this process has read from files and pipes so far (rchar of /proc/self/io).
inline int64_t BytesReadByProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

}  // namespace collector
