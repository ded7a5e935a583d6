// A small Prometheus metrics layer: descriptors with help texts and variable labels, constant
// gauges, collectors, and a registry that checks what its collectors describe and emit and
// gathers their metrics into sorted families.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace platform::metrics::internal {
class HelperPool;
}  // namespace platform::metrics::internal

namespace platform::metrics {

struct LabelPair {
  std::string name;
  std::string value;
  bool operator==(const LabelPair&) const = default;
};

// Describes one metric family: its fully-qualified name, help text, constant labels and the
// names of its variable labels. Immutable; an invalid descriptor carries its error, which
// Registry::Register reports.
class Desc {
 public:
  const std::string& fq_name() const { return fq_name_; }
  const std::string& help() const { return help_; }
  const std::vector<LabelPair>& const_labels() const { return const_labels_; }  // by name
  const std::vector<std::string>& variable_labels() const { return variable_labels_; }
  // Identity: the name and the constant label values.
  uint64_t id() const { return id_; }
  // The help text and the label names; equal for descriptors of one family.
  uint64_t dim_hash() const { return dim_hash_; }
  const Status& error() const { return error_; }
  // `Desc{fqName: "x", help: "h", constLabels: {}, variableLabels: {type}}`
  std::string String() const;

 private:
  friend std::shared_ptr<const Desc> NewDesc(std::string, std::string, std::vector<std::string>,
                                             std::vector<LabelPair>);
  std::string fq_name_;
  std::string help_;
  std::vector<LabelPair> const_labels_;
  std::vector<std::string> variable_labels_;
  uint64_t id_ = 0;
  uint64_t dim_hash_ = 0;
  Status error_;
};

using DescPtr = std::shared_ptr<const Desc>;

// Builds a descriptor. Invalid metric or label names, reserved ("__" prefixed) or repeated
// label names and help or label texts that are not UTF-8 make a descriptor whose error() is set.
DescPtr NewDesc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
                std::vector<LabelPair> const_labels = {});

// One sample of a gauge, tied to its descriptor. `labels` holds the constant and variable
// labels together, sorted by name.
struct Metric {
  DescPtr desc;
  std::vector<LabelPair> labels;
  double value = 0;
};

// A constant gauge. Fails when the number of label values differs from the descriptor's
// variable labels, a label value is not UTF-8, or the descriptor itself is invalid.
Result<Metric> NewConstGauge(const DescPtr& desc, double value,
                             std::vector<std::string> label_values = {});
// The same for arguments known to be valid; a failure is a programming error and aborts.
Metric MustNewConstGauge(const DescPtr& desc, double value,
                         std::vector<std::string> label_values = {});

// Where Describe and Collect send their output.
using DescSink = std::vector<DescPtr>;
using MetricSink = std::vector<Metric>;

// A source of metrics. Collect may run on several threads at once, also concurrently with
// other collectors; Describe runs once, at registration.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(DescSink& out) const = 0;
  virtual void Collect(MetricSink& out) = 0;
};

// A gathered family, ready for an encoder: metrics sorted by their label values.
struct Sample {
  std::vector<LabelPair> labels;  // sorted by name
  double value = 0;
};
struct MetricFamily {
  std::string name;
  std::string help;
  std::vector<Sample> metrics;  // all gauges
};

// Holds collectors and gathers them. Register is not meant to race with Gather; Gather may run
// on many threads at once.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds the collector after checking its descriptors: each must be valid, unique within the
  // collector, not already registered, and agree in help text and label names with any
  // registered descriptor of the same name. On error nothing is registered.
  Status Register(std::shared_ptr<Collector> collector);

  // Runs every collector's Collect (concurrently when there are several), checks each metric
  // against its descriptor and for repeated label values, and returns the non-empty families
  // sorted by name. Errors read "N error(s) occurred:\n* first\n* second".
  Result<std::vector<MetricFamily>> Gather();

 private:
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::unordered_set<uint64_t> desc_ids_;
  std::unordered_map<std::string, uint64_t> dim_hashes_by_name_;
  std::unordered_set<uint64_t> collector_ids_;
  std::unique_ptr<internal::HelperPool> pool_;  // helper threads for concurrent collection
};

// Whether the text is a valid metric name / label name.
bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

}  // namespace platform::metrics
