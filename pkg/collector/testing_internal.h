// Test helpers shared by the collector tests: a temporary folder and reading a collector's
// output as name{labels} -> value.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/base/file.h"
#include "platform/metrics/metrics.h"

namespace collector::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "collector.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, std::string_view text) const {
    (void)platform::WriteFile(File(name), text, 0644);
  }

 private:
  std::string path_;
};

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

}  // namespace collector::testing
