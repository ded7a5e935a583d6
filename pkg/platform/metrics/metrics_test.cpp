/*
 * Exercises descriptor validation, constant-gauge checks, registry registration and gathering, and
 * the helper pool and beacon behind concurrent collection. FixedCollector hands back fixed
 * descriptors and metrics, so tests can stage clashes and faulty metrics. The collectors defined
 * inside tests use atomics, a mutex and a condition variable to observe how Gather schedules their
 * Collect calls. Registry tests register before they gather, and failures are checked by exact
 * message or message prefix.
 */
#include "platform/metrics/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/metrics/internal/helper_pool.h"

namespace platform::metrics {
namespace {

// A collector that sends what it is given.
class FixedCollector : public Collector {
 public:
  // Keeps the descriptors and metrics by value; Collect appends copies on every call, so repeated
  // gathers see the same metrics.
  FixedCollector(std::vector<DescPtr> descs, std::vector<Metric> metrics)
      : descs_(std::move(descs)), metrics_(std::move(metrics)) {}
  void Describe(DescSink& out) const override {
    out.insert(out.end(), descs_.begin(), descs_.end());
  }
  void Collect(MetricSink& out) override {
    out.insert(out.end(), metrics_.begin(), metrics_.end());
  }

 private:
  std::vector<DescPtr> descs_;
  std::vector<Metric> metrics_;
};

// The failing cases are an empty name, a leading digit, a dash, a reserved "__" label, a bad label
// name, a label repeated within the variable labels or across variable and constant labels, and a
// constant label value that is not UTF-8.
TEST(DescTest, Validation) {
  struct Case {
    std::string name;
    std::vector<std::string> labels;
    std::vector<LabelPair> consts;
    bool ok;
  } cases[] = {
      {"node_cpu_count", {}, {}, true},
      {"a:b_c9", {"type", "_x"}, {{"zone", "eu"}}, true},
      {"", {}, {}, false},
      {"9lives", {}, {}, false},
      {"has-dash", {}, {}, false},
      {"ok", {"__reserved"}, {}, false},
      {"ok", {"bad-label"}, {}, false},
      {"ok", {"type", "type"}, {}, false},
      {"ok", {"type"}, {{"type", "x"}}, false},
      {"ok", {}, {{"z", "\xff"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = NewDesc(c.name, "help", c.labels, c.consts);
    // A Status converts to true on success, so it is compared against ok; the message is read only
    // when an error is set.
    EXPECT_EQ(bool(d->error()), c.ok) << (d->error() ? "" : d->error().error().message());
  }
}

TEST(ConstGaugeTest, LabelCardinalityAndUtf8) {
  auto d = NewDesc("offsite_backup_status", "h", {"type"});
  EXPECT_TRUE(NewConstGauge(d, 1, {"mysql"}));
  // An empty value list for one variable label gives the exact cardinality message checked below.
  auto none = NewConstGauge(d, 1, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "inconsistent label cardinality: expected 1 label values but got 0");
  EXPECT_FALSE(NewConstGauge(d, 1, {"\xc3"}));
  // The space makes the descriptor invalid, so even a correctly sized gauge fails through the
  // descriptor's error.
  EXPECT_FALSE(NewConstGauge(NewDesc("bad name", "h", {}), 1));
}

TEST(RegistryTest, RegisterRefusesClashes) {
  Registry r;
  auto a = NewDesc("a", "help a", {"type"});
  // "a" is registered first; every case below adds a further collector to the same registry and
  // must clash with it or fail on its own.
  ASSERT_TRUE(r.Register(std::make_shared<FixedCollector>(std::vector{a}, std::vector<Metric>{})));

  // The cases cover an identical descriptor (same identity), the same name with other help and a
  // constant label (new identity but other dimensions), a name repeated inside one collector, and
  // an invalid label. Only the message prefix is checked.
  struct Case {
    const char* what;
    std::vector<DescPtr> descs;
    std::string want_prefix;
  } cases[] = {
      {"same descriptor again",
       {NewDesc("a", "help a", {"type"})},
       "descriptor Desc{fqName: \"a\""},
      {"other help",
       {NewDesc("a", "other", {"type"}, {{"k", "v"}})},
       "a previously registered descriptor with the same fully-qualified name"},
      {"twice in one collector",
       {NewDesc("b", "h", {}), NewDesc("b", "h", {})},
       "descriptor Desc{fqName: \"b\""},
      {"invalid", {NewDesc("c", "h", {"__x"})}, "\"__x\" is not a valid label name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = r.Register(std::make_shared<FixedCollector>(c.descs, std::vector<Metric>{}));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with(c.want_prefix)) << s.error().message();
  }
  // Nothing of a refused collector was kept: "b" can still be registered.
  EXPECT_TRUE(r.Register(
      std::make_shared<FixedCollector>(std::vector{NewDesc("b", "h", {})}, std::vector<Metric>{})));
}

TEST(RegistryTest, GatherSortsFamiliesAndMetrics) {
  Registry r;
  auto z = NewDesc("zeta", "z", {"type"});
  auto a = NewDesc("alpha", "a", {});
  auto empty = NewDesc("empty", "never sent", {});
  // "empty" is described but never collected, so Gather leaves it out and only two families come
  // back.
  ASSERT_TRUE(r.Register(std::make_shared<FixedCollector>(
      std::vector{z},
      std::vector{MustNewConstGauge(z, 1, {"mysql"}), MustNewConstGauge(z, 2, {"filesystem"})})));
  ASSERT_TRUE(r.Register(std::make_shared<FixedCollector>(std::vector{a, empty},
                                                          std::vector{MustNewConstGauge(a, 3)})));
  auto fams = r.Gather();
  ASSERT_TRUE(fams) << fams.error().message();
  ASSERT_EQ(fams->size(), 2u);
  EXPECT_EQ((*fams)[0].name, "alpha");
  EXPECT_EQ((*fams)[1].name, "zeta");
  ASSERT_EQ((*fams)[1].metrics.size(), 2u);
  // "filesystem" sorts before "mysql" although it was collected second; the value 2 confirms it is
  // that gauge.
  EXPECT_EQ((*fams)[1].metrics[0].labels, (std::vector<LabelPair>{{"type", "filesystem"}}));
  EXPECT_EQ((*fams)[1].metrics[0].value, 2);
}

TEST(RegistryTest, GatherReportsInconsistentMetrics) {
  auto d = NewDesc("dup", "h", {"type"});
  auto unregistered = NewDesc("stray", "h", {});
  Metric wrong_labels = MustNewConstGauge(d, 1, {"x"});
  // Renaming the label after construction bypasses NewConstGauge's checks, leaving a label name
  // the descriptor does not have.
  wrong_labels.labels[0].name = "kind";
  struct Case {
    const char* what;
    std::vector<Metric> metrics;
    std::string want;
  } cases[] = {
      {"repeated label values",
       {MustNewConstGauge(d, 1, {"mysql"}), MustNewConstGauge(d, 2, {"mysql"})},
       "1 error(s) occurred:\n* collected metric dup{type=\"mysql\"} was collected before with "
       "the same name and label values"},
      {"unregistered descriptor",
       {MustNewConstGauge(unregistered, 1)},
       "1 error(s) occurred:\n* collected metric stray{} with unregistered descriptor "
       "Desc{fqName: \"stray\", help: \"h\", constLabels: {}, variableLabels: {}}"},
      {"labels not of the descriptor",
       {wrong_labels},
       "1 error(s) occurred:\n* collected metric dup{kind=\"x\"} has labels inconsistent with its "
       "descriptor Desc{fqName: \"dup\", help: \"h\", constLabels: {}, variableLabels: {type}}"},
      {"two faults",
       {MustNewConstGauge(unregistered, 1), MustNewConstGauge(d, 1, {"a"}),
        MustNewConstGauge(d, 1, {"a"})},
       "2 error(s) occurred:\n* collected metric stray{} with unregistered descriptor "
       "Desc{fqName: \"stray\", help: \"h\", constLabels: {}, variableLabels: {}}\n* collected "
       "metric dup{type=\"a\"} was collected before with the same name and label values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh registry per case holds only "dup", so "stray" is unregistered and no error carries
    // over between cases.
    Registry r;
    ASSERT_TRUE(r.Register(std::make_shared<FixedCollector>(std::vector{d}, c.metrics)));
    auto fams = r.Gather();
    ASSERT_FALSE(fams);
    EXPECT_EQ(fams.error().message(), c.want);
  }
}

// Collectors of one gather run at the same time: each waits until all have started.
TEST(RegistryTest, CollectorsRunConcurrently) {
  // Each Collect counts itself in and spins until all total_ collectors have started or five
  // seconds pass. It reports 1 on a full rendezvous and 0 on timeout, so collectors run one after
  // another would report 0.
  class Rendezvous : public Collector {
   public:
    Rendezvous(std::atomic<int>& started, int total, DescPtr d)
        : started_(started), total_(total), d_(std::move(d)) {}
    void Describe(DescSink& out) const override { out.push_back(d_); }
    void Collect(MetricSink& out) override {
      ++started_;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (started_ < total_ && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      out.push_back(MustNewConstGauge(d_, started_ >= total_ ? 1 : 0));
    }

   private:
    std::atomic<int>& started_;
    int total_;
    DescPtr d_;
  };
  Registry r;
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(r.Register(
        std::make_shared<Rendezvous>(started, 3, NewDesc("c" + std::to_string(i), "h", {}))));
  }
  auto fams = r.Gather();
  ASSERT_TRUE(fams);
  // A value of 1 in every family shows that the three Collect calls overlapped.
  for (const auto& f : *fams) EXPECT_EQ(f.metrics[0].value, 1) << f.name;

  // Overlapping gathers from many threads stay whole.
  std::vector<std::thread> threads;
  threads.reserve(8);
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Keeping the count at 3 or more means started_ >= total_, so Collect skips its wait and
        // reports at once.
        started = 3;  // no waiting any more
        auto f = r.Gather();
        if (!f || f->size() != 3) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
}

// A collector stuck in some gathers (a read that never returns) holds only those gathers:
// another one still completes while they wait, and they complete once it is freed.
TEST(RegistryTest, BlockedCollectorHoldsOnlyItsOwnGathers) {
  class Stuck : public Collector {
   public:
    explicit Stuck(int stuck_calls) : left_(stuck_calls) {}
    void Describe(DescSink& out) const override { out.push_back(d_); }
    void Collect(MetricSink& out) override {
      // fetch_sub returns the count before decrementing, so only the first stuck_calls Collect
      // calls block.
      if (left_.fetch_sub(1) > 0) {
        std::unique_lock lock(mu_);
        // waiting_ is raised and announced under mu_ so that AwaitWaiting cannot miss it.
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
      }
      out.push_back(MustNewConstGauge(d_, 1));
    }
    void AwaitWaiting(int n) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return waiting_ >= n; });
    }
    void Open() {
      std::lock_guard lock(mu_);
      open_ = true;
      cv_.notify_all();
    }

   private:
    DescPtr d_ = NewDesc("stuck", "h", {});
    std::atomic<int> left_;
    std::mutex mu_;
    std::condition_variable cv_;
    int waiting_ = 0;    // guarded by mu_
    bool open_ = false;  // guarded by mu_
  };
  constexpr int kStuck = 6;  // more gathers than the registry has helper threads
  Registry r;
  auto stuck = std::make_shared<Stuck>(kStuck);
  // The collectors around Stuck describe "a" and "b" but send nothing, so each gather yields only
  // the "stuck" family.
  ASSERT_TRUE(r.Register(std::make_shared<FixedCollector>(
      std::vector<DescPtr>{NewDesc("a", "h", {})}, std::vector<Metric>{})));
  ASSERT_TRUE(r.Register(stuck));
  ASSERT_TRUE(r.Register(std::make_shared<FixedCollector>(
      std::vector<DescPtr>{NewDesc("b", "h", {})}, std::vector<Metric>{})));
  std::vector<std::future<size_t>> held;
  held.reserve(kStuck);
  for (int i = 0; i < kStuck; ++i) {
    held.push_back(std::async(std::launch::async, [&r] {
      auto f = r.Gather();
      return f ? f->size() : 0;
    }));
  }
  // Once all six gathers are blocked inside Collect, the next Collect call is one that does not
  // block.
  stuck->AwaitWaiting(kStuck);
  auto free_gather = std::async(std::launch::async, [&r] {
    auto f = r.Gather();
    return f ? f->size() : 0;
  });
  // A generous bound that only turns a hang into a failure.
  bool done = free_gather.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Freed before the assertion so that, if it fails, the futures from std::async, whose
  // destructors wait for their tasks, cannot hang the test.
  stuck->Open();
  ASSERT_TRUE(done) << "a gather waited for collectors blocked in other gathers";
  EXPECT_EQ(free_gather.get(), 1u);
  for (auto& h : held) EXPECT_EQ(h.get(), 1u);
}

// Two threads hand turns back and forth through two beacons and sleep at every turn, so
// that a lost wake-up hangs the test.
TEST(HelperPoolTest, BeaconWakesEverySleeper) {
  internal::Beacon ping, pong;
  constexpr uint32_t kTurns = 2000;
  std::thread other([&] {
    for (uint32_t i = 0; i < kTurns; ++i) {
      // This thread waits for ping to move past i before bumping pong, and the main loop does the
      // reverse. The two therefore alternate strictly, and each beacon ends at kTurns.
      ping.AwaitChange(i, std::chrono::nanoseconds(0));
      pong.Bump(false);
    }
  });
  for (uint32_t i = 0; i < kTurns; ++i) {
    ping.Bump(false);
    pong.AwaitChange(i, std::chrono::nanoseconds(0));
  }
  other.join();
  EXPECT_EQ(ping.load(), kTurns);
  EXPECT_EQ(pong.load(), kTurns);
}

// Every posted task runs, also those still queued when the pool is destroyed.
TEST(HelperPoolTest, RunsEveryPostedTask) {
  std::atomic<int> ran{0};
  {
    internal::HelperPool pool(3);
    EXPECT_EQ(pool.idle(), 3u);
    for (int i = 0; i < 1000; ++i) pool.Post([&ran] { ++ran; });
  }
  EXPECT_EQ(ran, 1000);
}

}  // namespace
}  // namespace platform::metrics
