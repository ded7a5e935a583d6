/*
 * Tests NodeInfoCollector over a common.json in a temporary directory. They check how JSON fields
 * map to the two settings gauges, and that a failing read keeps the last good values and logs why.
 * They also check that the CPU count ignores later affinity changes and that construction fails
 * without readable settings. The last two tests show that concurrent scrapes see whole records and
 * that overlapping scrapes share one read of a large file.
 */
#include "collector/node_info_collector.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "collector/testing_internal.h"
#include "platform/testing/fake_env.h"
#include "platform/testing/temp_dir.h"

namespace {

using collector::Samples;
using platform::testing::FakeEnv;
using platform::testing::TempDir;
using Sample = std::vector<std::pair<std::string, double>>;

// The collector over `dir`, whose common.json must be readable.
std::shared_ptr<collector::NodeInfoCollector> newCollector(platform::env::Env& env,
                                                           const TempDir& dir) {
  // A failure is recorded and nullptr is returned, so every caller follows with ASSERT_TRUE(col).
  auto col = collector::NewNodeInfoCollector(env, dir.path());
  if (!col) {
    ADD_FAILURE() << col.error().message();
    return nullptr;
  }
  return *col;
}

// The order matches the order in which Collect pushes its gauges, so the whole sample vector can
// be compared at once.
Sample nodeSample(double alerting, double cluster) {
  return {{"node_alerting_enabled", alerting},
          {"node_cpu_count", collector::CpuCountAtStart()},
          {"node_is_part_of_cluster", cluster}};
}

// The cases show that a cluster object counts as membership even when empty, while null or an
// absent key does not. They also show that the upper-case alerting key is still taken as alerting
// enabled.
TEST(NodeInfoCollectorTest, ValuesFromCommonJson) {
  struct Case {
    std::string json;
    double alerting, cluster;
  } cases[] = {
      {R"({"alerting_enabled":true,"cluster":{"id":3,"name":"c","type":"x"}})", 1, 1},
      {R"({"alerting_enabled":false,"cluster":{}})", 0, 1},
      {R"({"cluster":null,"dedicated_hardware":true})", 0, 0},
      {R"({"ALERTING_ENABLED":true})", 1, 0},
      {"{}", 0, 0},
  };
  // Each case gets its own directory, environment and collector, so no settings carry over between
  // cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    TempDir dir;
    ASSERT_TRUE(dir.Write("common.json", c.json));
    FakeEnv env;
    auto col = newCollector(env, dir);
    ASSERT_TRUE(col);
    platform::metrics::MetricSink out;
    col->Collect(out);
    EXPECT_EQ(Samples(out), nodeSample(c.alerting, c.cluster));
  }
}

// The collector starts with alerting and cluster both 1. The three failing steps must keep
// exporting 1 and 1 while logging the cause, and the last step must switch both to 0 with nothing
// logged.
TEST(NodeInfoCollectorTest, KeepsLastGoodSettings) {
  TempDir dir;
  ASSERT_TRUE(dir.Write("common.json", R"({"alerting_enabled":true,"cluster":{}})"));
  FakeEnv env;
  auto col = newCollector(env, dir);
  ASSERT_TRUE(col);

  struct Step {
    const char* what;
    const char* json;  // nullptr: the file is removed
    Sample want;
    std::string log;
  } steps[] = {
      {"deleted", nullptr, nodeSample(1, 1),
       "failed to load common config: failed to read common config file: open " +
           dir.File("common.json") + ": No such file or directory\n"},
      {"invalid", "{not json", nodeSample(1, 1),
       "failed to load common config: failed to parse common config file: "},
      {"wrong type", R"({"alerting_enabled":"yes"})", nodeSample(1, 1),
       "failed to load common config: failed to parse common config file: "},
      {"back again", R"({"alerting_enabled":false})", nodeSample(0, 0), ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.json) {
      ASSERT_TRUE(dir.Write("common.json", s.json));
    } else {
      std::filesystem::remove(dir.File("common.json"));
    }
    platform::metrics::MetricSink out;
    // Only the log text added during this step's scrape is compared.
    const size_t logged = env.log().size();
    col->Collect(out);
    std::string log = env.log().substr(logged);
    EXPECT_EQ(Samples(out), s.want);
    if (s.log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      // A prefix match, because the parser's own message follows the fixed text.
      EXPECT_TRUE(log.starts_with(s.log)) << log;
    }
  }
}

// The fixed-size cpu_set_t matches the start count only on machines with at most CPU_SETSIZE CPUs.
TEST(NodeInfoCollectorTest, CpuCountIsTakenAtStart) {
  int before = collector::CpuCountAtStart();
  EXPECT_GE(before, 1);
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(CPU_COUNT(&set), before);
  // Narrowing the affinity set afterwards changes nothing.
  cpu_set_t one;
  CPU_ZERO(&one);
  // Builds a set holding only the lowest CPU of the current set.
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) {
      CPU_SET(i, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  TempDir dir;
  ASSERT_TRUE(dir.Write("common.json", "{}"));
  platform::metrics::MetricSink out;
  FakeEnv env;
  auto col = newCollector(env, dir);
  ASSERT_TRUE(col);
  col->Collect(out);
  // The full affinity set is restored before the check, so a failing expectation does not leave
  // the test process narrowed; out[1] is node_cpu_count.
  sched_setaffinity(0, sizeof set, &set);
  EXPECT_EQ(out[1].value, before);
}

// Without settings there is no collector: the error names the read (metric_gate ends with it).
TEST(NodeInfoCollectorTest, ConstructorFailsWithoutSettings) {
  TempDir dir;
  FakeEnv env;
  auto missing = collector::NewNodeInfoCollector(env, dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to load common config: failed to read common config file: open " +
                dir.File("common.json") + ": No such file or directory");
  EXPECT_TRUE(missing.error().Is(platform::ErrorKind::kNotExist));
  // "[1]" is valid JSON but not an object, so the read fails at parsing rather than at opening.
  ASSERT_TRUE(dir.Write("common.json", "[1]"));
  auto invalid = collector::NewNodeInfoCollector(env, dir.path());
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message().starts_with(
      "failed to load common config: failed to parse common config file: "))
      << invalid.error().message();
  // Construction failures come back as errors and are never written to the log.
  EXPECT_EQ(env.log(), "");
}

// Scrapes racing with rewrites of the file always see one whole record: both settings-based
// values come from the same version of the file.
TEST(NodeInfoCollectorTest, ConcurrentCollectsSeeWholeRecords) {
  TempDir dir;
  ASSERT_TRUE(dir.Write("common.json", R"({"alerting_enabled":true,"cluster":{}})"));
  FakeEnv env;
  auto col = newCollector(env, dir);
  ASSERT_TRUE(col);
  std::atomic<bool> stop{false};
  // Each write goes to a side file and is renamed over common.json, so a reader opening it finds
  // one of the two whole versions: both settings true, or both absent.
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      std::string tmp = dir.File("common.tmp");
      (void)platform::WriteFile(tmp, i % 2 ? R"({"alerting_enabled":true,"cluster":{}})" : "{}",
                                0644);
      std::filesystem::rename(tmp, dir.File("common.json"));
    }
  });
  std::atomic<int> mixed{0};
  std::vector<std::thread> scrapers;
  scrapers.reserve(4);
  for (int t = 0; t < 4; ++t) {
    scrapers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        platform::metrics::MetricSink out;
        col->Collect(out);
        // In both versions alerting and cluster are equal, so differing gauges 0 and 2 would mean
        // a record mixing two versions.
        if (out.size() != 3 || out[0].value != out[2].value) ++mixed;
      }
    });
  }
  for (auto& t : scrapers) t.join();
  // The writer is stopped only after all scrapers finish, so rewrites go on for the whole run.
  stop = true;
  writer.join();
  EXPECT_EQ(mixed, 0);
}

// Overlapping scrapes of one version of common.json read it once between them.
TEST(NodeInfoCollectorTest, OverlappingScrapesShareOneRead) {
  TempDir dir;
  std::string text = R"({"extra":[1)";
  // The large body makes one read slow enough that the eight scrapes overlap it.
  for (int i = 0; i < 10000000; ++i) text += ",1";  // about 20 MB of small tokens
  text += R"(],"alerting_enabled":true,"cluster":null})";
  ASSERT_TRUE(dir.Write("common.json", text));
  FakeEnv env;
  auto col = newCollector(env, dir);
  ASSERT_TRUE(col);
  constexpr int kScrapes = 8;
  std::vector<Sample> got(kScrapes);
  std::atomic<int> ready{0};
  int64_t before = collector::BytesReadByProcess();
  std::vector<std::thread> threads;
  threads.reserve(kScrapes);
  for (int i = 0; i < kScrapes; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      // Spins until all eight threads have started, so their Collect calls begin at nearly the
      // same time.
      while (ready.load() < kScrapes) {
      }
      platform::metrics::MetricSink out;
      col->Collect(out);
      got[i] = Samples(out);
    });
  }
  for (auto& t : threads) t.join();
  // Bytes read by the whole process during the scrapes; eight separate reads would come to about
  // eight times the file size.
  int64_t read = collector::BytesReadByProcess() - before;
  for (const auto& sample : got) {
    EXPECT_EQ(sample, (Sample{{"node_alerting_enabled", 1},
                              {"node_cpu_count", collector::CpuCountAtStart()},
                              {"node_is_part_of_cluster", 0}}));
  }
  EXPECT_EQ(env.log(), "");
  // All but a late starter join the first read.
  EXPECT_LT(read, 3 * static_cast<int64_t>(text.size())) << read;
}

}  // namespace
