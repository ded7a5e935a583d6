// The registry gathers in three steps: every collector's Collect runs into a sink of its own
// (the calling thread and a few long-lived helper threads take collectors from one counter, so
// a scrape never waits for a thread to start, and a helper that wakes late finds the work
// already taken by the caller), then each metric is checked against its descriptor and grouped
// by family name, and finally families and metrics are sorted.
#include "platform/metrics/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "platform/base/log.h"
#include "platform/base/strings.h"
#include "platform/metrics/internal/helper_pool.h"

namespace platform::metrics {
namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;
constexpr char kSeparator = '\xff';  // never part of valid UTF-8, so joined texts stay apart

void hashAdd(uint64_t& h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= kFnvPrime;
  }
}
void hashAddSep(uint64_t& h) { hashAdd(h, std::string_view(&kSeparator, 1)); }

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string labelsText(const std::vector<LabelPair>& labels) {
  std::string out = "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ",";
    out += labels[i].name + "=" + Quote(labels[i].value);
  }
  return out + "}";
}

bool validUtf8(std::string_view s) {
  uint32_t cp = 0;
  for (size_t i = 0, n; i < s.size(); i += n) {
    if ((n = Utf8SequenceLength(s, i, cp)) == 0) return false;
  }
  return true;
}

std::string metricText(const Metric& m) {
  return (m.desc ? m.desc->fq_name() : std::string("<nil>")) + labelsText(m.labels);
}

}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(isNameStart(c) || c == ':' || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(isNameStart(c) || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

std::string Desc::String() const {
  std::string consts;
  for (size_t i = 0; i < const_labels_.size(); ++i) {
    if (i) consts += ",";
    consts += const_labels_[i].name + "=" + Quote(const_labels_[i].value);
  }
  std::string vars;
  for (size_t i = 0; i < variable_labels_.size(); ++i) {
    if (i) vars += ",";
    vars += variable_labels_[i];
  }
  return fmt::format("Desc{{fqName: {}, help: {}, constLabels: {{{}}}, variableLabels: {{{}}}}}",
                     Quote(fq_name_), Quote(help_), consts, vars);
}

DescPtr NewDesc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
                std::vector<LabelPair> const_labels) {
  auto d = std::make_shared<Desc>();
  d->fq_name_ = std::move(fq_name);
  d->help_ = std::move(help);
  d->variable_labels_ = std::move(variable_labels);
  std::sort(const_labels.begin(), const_labels.end(),
            [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  d->const_labels_ = std::move(const_labels);

  auto fail = [&](std::string message) {
    if (d->error_) d->error_ = Fail(std::move(message));
  };
  if (!IsValidMetricName(d->fq_name_)) fail(Quote(d->fq_name_) + " is not a valid metric name");
  if (!validUtf8(d->help_)) fail("help text " + Quote(d->help_) + " is not valid UTF-8");
  std::unordered_set<std::string> seen;
  for (const auto& l : d->const_labels_) {
    if (!IsValidLabelName(l.name) || l.name.starts_with("__")) {
      fail(Quote(l.name) + " is not a valid label name for metric " + Quote(d->fq_name_));
    } else if (!validUtf8(l.value)) {
      fail("label value " + Quote(l.value) + " is not valid UTF-8");
    } else if (!seen.insert(l.name).second) {
      fail("duplicate label names in constant and variable labels for metric " +
           Quote(d->fq_name_));
    }
  }
  for (const auto& name : d->variable_labels_) {
    if (!IsValidLabelName(name) || name.starts_with("__")) {
      fail(Quote(name) + " is not a valid label name for metric " + Quote(d->fq_name_));
    } else if (!seen.insert(name).second) {
      fail("duplicate label names in constant and variable labels for metric " +
           Quote(d->fq_name_));
    }
  }

  uint64_t id = kFnvOffset;
  hashAdd(id, d->fq_name_);
  for (const auto& l : d->const_labels_) {
    hashAddSep(id);
    hashAdd(id, l.value);
  }
  d->id_ = id;
  uint64_t dim = kFnvOffset;
  hashAdd(dim, d->help_);
  hashAddSep(dim);
  for (const auto& l : d->const_labels_) {
    hashAdd(dim, l.name);
    hashAddSep(dim);
  }
  for (const auto& name : d->variable_labels_) {
    hashAdd(dim, name);
    hashAddSep(dim);
  }
  d->dim_hash_ = dim;
  return d;
}

Result<Metric> NewConstGauge(const DescPtr& desc, double value,
                             std::vector<std::string> label_values) {
  if (!desc) return Fail("metric without descriptor");
  if (!desc->error()) return Fail(desc->error().error());
  if (label_values.size() != desc->variable_labels().size()) {
    return Fail(fmt::format("inconsistent label cardinality: expected {} label values but got {}",
                            desc->variable_labels().size(), label_values.size()));
  }
  Metric m{desc, {}, value};
  m.labels.reserve(desc->const_labels().size() + label_values.size());
  m.labels = desc->const_labels();
  for (size_t i = 0; i < label_values.size(); ++i) {
    if (!validUtf8(label_values[i])) {
      return Fail("label value " + Quote(label_values[i]) + " is not valid UTF-8");
    }
    m.labels.push_back({desc->variable_labels()[i], std::move(label_values[i])});
  }
  std::sort(m.labels.begin(), m.labels.end(),
            [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  return m;
}

Metric MustNewConstGauge(const DescPtr& desc, double value, std::vector<std::string> label_values) {
  auto m = NewConstGauge(desc, value, std::move(label_values));
  if (!m) {
    WriteStderr("metrics: " + m.error().message() + "\n");
    std::abort();
  }
  return std::move(*m);
}

Registry::Registry() = default;
Registry::~Registry() = default;

Status Registry::Register(std::shared_ptr<Collector> collector) {
  DescSink descs;
  collector->Describe(descs);
  std::unordered_set<uint64_t> new_ids;
  std::unordered_map<std::string, uint64_t> new_dims;
  uint64_t collector_id = 0;
  for (const auto& d : descs) {
    if (!d->error()) return Fail(d->error().error());
    if (desc_ids_.contains(d->id()) || !new_ids.insert(d->id()).second) {
      return Fail("descriptor " + d->String() +
                  " already exists with the same fully-qualified name and const label values");
    }
    collector_id ^= d->id();
    auto known = dim_hashes_by_name_.find(d->fq_name());
    auto fresh = new_dims.find(d->fq_name());
    if ((known != dim_hashes_by_name_.end() && known->second != d->dim_hash()) ||
        (fresh != new_dims.end() && fresh->second != d->dim_hash())) {
      return Fail("a previously registered descriptor with the same fully-qualified name as " +
                  d->String() + " has different label names or a different help string");
    }
    new_dims.emplace(d->fq_name(), d->dim_hash());
  }
  if (!descs.empty() && collector_ids_.contains(collector_id)) {
    return Fail("duplicate metrics collector registration attempted");
  }
  desc_ids_.insert(new_ids.begin(), new_ids.end());
  dim_hashes_by_name_.insert(new_dims.begin(), new_dims.end());
  if (!descs.empty()) collector_ids_.insert(collector_id);
  collectors_.push_back(std::move(collector));
  // Up to three helpers: the calling thread of a scrape takes part in the work as well.
  size_t helpers = std::min<size_t>(collectors_.size() - 1, 3);
  if (helpers > 0 && (!pool_ || pool_->size() < helpers)) {
    pool_.reset();
    pool_ = std::make_unique<internal::HelperPool>(helpers);
  }
  return {};
}

namespace {

// One gather's collection work, shared by the caller and the helpers that join it. The caller
// waits on `done` until the last collector finishes: it polls briefly, since the collectors
// of a scrape take microseconds, then sleeps on a futex.
struct CollectJob {
  static constexpr std::chrono::microseconds kSpin{50};

  explicit CollectJob(const std::vector<std::shared_ptr<Collector>>& c)
      : collectors(c), count(static_cast<uint32_t>(c.size())), sinks(c.size()) {}
  // Claims the next collector not yet taken; `count` once every one is.
  uint32_t Claim() { return std::min(next.fetch_add(1), count); }
  // Runs the claimed collector `i` (if any), then every one not yet taken.
  void Work(uint32_t i) {
    // A helper may join after the gather returned: it then claims nothing and touches only
    // this job, which it keeps alive.
    for (; i < count; i = Claim()) {
      collectors[i]->Collect(sinks[i]);
      done.Bump(true);
    }
  }
  void Wait() {
    for (uint32_t d = done.load(); d != count; d = done.load()) done.AwaitChange(d, kSpin);
  }
  const std::vector<std::shared_ptr<Collector>>& collectors;  // read only for claimed indices
  const uint32_t count;
  std::vector<MetricSink> sinks;  // sinks[i] is written only by whoever claimed i
  std::atomic<uint32_t> next{0};
  internal::Beacon done;  // collectors finished
};

// Runs every collector once and returns what each one emitted, sinks[i] from collectors[i]:
// the calling thread and the idle helpers of `pool` (which may be null) share the work.
std::vector<MetricSink> collectAll(const std::vector<std::shared_ptr<Collector>>& collectors,
                                   internal::HelperPool* pool) {
  auto job = std::make_shared<CollectJob>(collectors);
  // The calling thread takes the first collector before any helper can: the helpers share
  // the rest, so that the caller, not a helper, runs the first registered (the gateway's
  // slowest) and has nothing left to wait for once it is done.
  uint32_t first = job->Claim();
  if (pool) {
    // Only helpers that wait for work are asked: a busy one would take its share only after
    // this thread had done it.
    size_t helpers = std::min(pool->idle(), collectors.size() - 1);
    for (size_t i = 0; i < helpers; ++i) pool->Post([job] { job->Work(job->Claim()); });
  }
  job->Work(first);
  job->Wait();
  // Every collector has been claimed: a helper that joins from now on touches no sink.
  return std::move(job->sinks);
}

// Why `m` disagrees with its descriptor (none, an invalid one, one not in `registered`, labels
// other than the descriptor's), or nothing when it agrees.
std::optional<std::string> descriptorProblem(const Metric& m,
                                             const std::unordered_set<uint64_t>& registered) {
  if (!m.desc) return "collected metric without descriptor";
  const Desc& d = *m.desc;
  if (!d.error()) return d.error().error().message();
  if (!registered.contains(d.id())) {
    return "collected metric " + metricText(m) + " with unregistered descriptor " + d.String();
  }
  bool labels_ok = m.labels.size() == d.const_labels().size() + d.variable_labels().size();
  for (size_t i = 0; labels_ok && i < m.labels.size(); ++i) {
    const auto& name = m.labels[i].name;
    labels_ok =
        (i == 0 || m.labels[i - 1].name < name) && validUtf8(m.labels[i].value) &&
        (std::find(d.variable_labels().begin(), d.variable_labels().end(), name) !=
             d.variable_labels().end() ||
         std::any_of(d.const_labels().begin(), d.const_labels().end(), [&](const LabelPair& c) {
           return c.name == name && c.value == m.labels[i].value;
         }));
  }
  if (!labels_ok) {
    return "collected metric " + metricText(m) + " has labels inconsistent with its descriptor " +
           d.String();
  }
  return std::nullopt;
}

// The families of one gather, keyed by name, with the name and label values of every metric
// taken so far.
struct FamilySet {
  std::map<std::string, MetricFamily> by_name;
  std::unordered_set<uint64_t> seen;
};

// Moves the labels of `m`, whose descriptor agrees with it, into its family; or, leaving
// `families` without it, says why not: its help differs from the family's, or a metric of the
// same name and label values was taken before.
std::optional<std::string> addToFamily(FamilySet& families, Metric& m) {
  const Desc& d = *m.desc;
  auto [it, fresh] = families.by_name.try_emplace(d.fq_name());
  MetricFamily& fam = it->second;
  if (fresh) {
    fam.name = d.fq_name();
    fam.help = d.help();
  } else if (fam.help != d.help()) {
    return "collected metric " + metricText(m) + " has help " + Quote(d.help()) +
           " but should have " + Quote(fam.help);
  }
  uint64_t h = kFnvOffset;
  hashAdd(h, d.fq_name());
  for (const auto& l : m.labels) {
    hashAddSep(h);
    hashAdd(h, l.name);
    hashAddSep(h);
    hashAdd(h, l.value);
  }
  if (!families.seen.insert(h).second) {
    return "collected metric " + metricText(m) +
           " was collected before with the same name and label values";
  }
  fam.metrics.push_back(Sample{std::move(m.labels), m.value});
  return std::nullopt;
}

// "N error(s) occurred:" with one "\n* message" line a message, in order.
std::string errorList(const std::vector<std::string>& errors) {
  std::string text = fmt::format("{} error(s) occurred:", errors.size());
  for (const auto& e : errors) text += "\n* " + e;
  return text;
}

// The families in name order, each one's metrics sorted by their label values (stable, so
// metrics that compare equal keep the order they were collected in).
std::vector<MetricFamily> sortedFamilies(std::map<std::string, MetricFamily>& families) {
  std::vector<MetricFamily> out;
  out.reserve(families.size());
  for (auto& [name, fam] : families) {
    std::stable_sort(fam.metrics.begin(), fam.metrics.end(), [](const Sample& a, const Sample& b) {
      if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
      for (size_t i = 0; i < a.labels.size(); ++i) {
        if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
      }
      return false;
    });
    out.push_back(std::move(fam));
  }
  return out;
}

}  // namespace

Result<std::vector<MetricFamily>> Registry::Gather() {
  std::vector<MetricSink> sinks = collectAll(collectors_, pool_.get());
  std::vector<std::string> errors;
  FamilySet families;
  for (auto& sink : sinks) {
    for (auto& m : sink) {
      std::optional<std::string> problem = descriptorProblem(m, desc_ids_);
      if (!problem) problem = addToFamily(families, m);
      if (problem) errors.push_back(std::move(*problem));
    }
  }
  if (!errors.empty()) return Fail(errorList(errors));
  return sortedFamilies(families.by_name);
}

}  // namespace platform::metrics
