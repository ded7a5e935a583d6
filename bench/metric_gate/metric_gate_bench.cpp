// One scrape's own work on a sample node (common.json, a scan result, a state database with
// backup rows): gathering the three collectors and encoding, without HTTP. Also the HTTP
// connection core answering one banner request and one scrape from bytes in memory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>

#include "collector/malware_scan_collector.h"
#include "collector/node_info_collector.h"
#include "collector/offsite_backup_collector.h"
#include "exporter/gateway.h"
#include "platform/base/file.h"
#include "platform/base/gcc_warnings.h"
#include "platform/base/log.h"
#include "platform/env/env.h"
#include "platform/http/connection.h"
#include "platform/metrics/exposition.h"
#include "platform/metrics/negotiation.h"

namespace {

// The real world with the log lines dropped: the handlers are measured without the log write.
class QuietEnv final : public platform::env::Env {
 public:
  // Every override except Log passes the call and its result straight to DefaultEnv, so reads,
  // commands, the clock and writes act as they do in production.
  platform::Result<std::string> LookPath(std::string_view name) override {
    return platform::env::DefaultEnv().LookPath(name);
  }
  platform::ProcessOutput RunCommand(const platform::Command& command,
                                     platform::Capture capture) override {
    return platform::env::DefaultEnv().RunCommand(command, capture);
  }
  platform::time::Time Now() override { return platform::env::DefaultEnv().Now(); }
  platform::Result<platform::http::Response> HttpDo(const platform::http::Request& r) override {
    return platform::env::DefaultEnv().HttpDo(r);
  }
  void Out(std::string_view text) override { platform::env::DefaultEnv().Out(text); }
  // The text is thrown away; Out still reaches the default output.
  void Log(std::string_view) override {}
  platform::Result<std::string> ReadFile(const std::string& path) override {
    return platform::env::DefaultEnv().ReadFile(path);
  }
  platform::Result<platform::FileInfo> Stat(const std::string& path) override {
    return platform::env::DefaultEnv().Stat(path);
  }
  platform::Result<std::unique_ptr<platform::RandomAccessFile>> OpenRandomAccessFile(
      const std::string& path) override {
    return platform::env::DefaultEnv().OpenRandomAccessFile(path);
  }
  platform::Result<bool> WriteFileIfChanged(const std::string& path,
                                            const platform::Pieces& content) override {
    return platform::env::DefaultEnv().WriteFileIfChanged(path, content);
  }
  std::optional<std::string> Getenv(std::string_view name) override {
    return platform::env::DefaultEnv().Getenv(name);
  }
  std::string Root() override { return platform::env::DefaultEnv().Root(); }
};

// One shared instance, given to the sample node's gateway and to the collectors that BM_Collect
// builds.
QuietEnv quiet_env;

// The sample node is built in this order: a temporary directory, the two JSON files, the config
// paths, the gateway and its database rows, then the router and the handler that wraps it.
struct SampleNode {
  SampleNode() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mgbench.XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside tmpl's own buffer and creates the directory.
    dir = ::mkdtemp(tmpl.data());
    // Makes the new directory the working directory, so relative paths resolve inside it.
    std::filesystem::current_path(dir);
    std::filesystem::create_directory(dir + "/etc");
    (void)platform::WriteFile(
        dir + "/etc/common.json",
        R"({"alerting_enabled":true,"dedicated_hardware":true,"cluster":{"id":1,"name":"c","type":"x"},"tag":"t"})",
        0644);
    (void)platform::WriteFile(
        dir + "/pestwatch.json",
        R"({"check_results":[{"detections":[{"class":"malware","file":"/a"},{"class":"pup"}]},{"detections":[]}]})",
        0644);
    // These paths must be set before NewGateway, which takes the config.
    config.ConfigBaseDir = dir + "/etc";
    config.DBPath = dir + "/state/quorvane.db";
    config.MalwareScan.ResultPath = dir + "/pestwatch.json";
    auto g = exporter::NewGateway(quiet_env, config);
    // No benchmark can run without a gateway, so a failure ends the process with the error's
    // message.
    if (!g) platform::log::Fatal(g.error().message());
    gateway = std::move(*g);
    int64_t now = std::time(nullptr);
    // Odd i gives a "mysql" row with status 1 and even i a "filesystem" row with status 0.
    // created_at runs from now-1000 to now-951, and every row was last checked at now-10. For
    // example, i = 3 gives ("mysql", 1, now-997, now-10).
    for (int i = 0; i < 50; ++i) {
      const platform::sql::Value args[] = {std::string(i % 2 ? "mysql" : "filesystem"),
                                           int64_t{i % 2}, now - 1000 + i, now - 10};
      (void)gateway->DB->ExecContext(
          "INSERT INTO offsite_backups (type, status, created_at, last_checked_at) VALUES (?, ?, "
          "?, ?)",
          args);
    }
    router = exporter::SetupRoutes(*gateway);
    // The lambda captures this, so the node must stay where it is; node() keeps its single
    // instance in a static.
    handler = [this](platform::http::ResponseWriter& w, const platform::http::ServerRequest& r) {
      router.Serve(w, r);
    };
  }
  // Deletes the directory and everything written into it. Because the instance is static, this
  // runs at program exit.
  ~SampleNode() { std::filesystem::remove_all(dir); }

  std::string dir;
  quarl::Config config;
  std::unique_ptr<exporter::Gateway> gateway;
  platform::http::Router router;
  platform::http::Handler handler;
};

// Built on the first call, so the setup is paid before the timed loop of whichever benchmark asks
// first.
SampleNode& node() {
  static SampleNode n;
  return n;
}

// Times Expose over the gateway's registry for one pair of Accept and Accept-Encoding values.
void BM_Scrape(benchmark::State& state, std::string accept, std::string encoding) {
  auto registry = node().gateway->registry();
  for (auto _ : state) {
    auto e = platform::metrics::Expose(*registry, accept, encoding);
    benchmark::DoNotOptimize(e.body);
  }
}
// Both headers empty, as from a client that sends neither.
BENCHMARK_CAPTURE(BM_Scrape, text, std::string(), std::string());
// Asks for OpenMetrics 1.0.0, with text as a fallback at q=0.5, compressed with gzip.
BENCHMARK_CAPTURE(BM_Scrape, openmetrics_gzip,
                  std::string("application/openmetrics-text;version=1.0.0,text/plain;q=0.5"),
                  std::string("gzip"));
// Asks for length-delimited protobuf, compressed with gzip.
BENCHMARK_CAPTURE(
    BM_Scrape, protobuf,
    std::string("application/"
                "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"),
    std::string("gzip"));

// Gather without encoding; subtracting this from BM_Scrape shows what the encoding costs.
void BM_Gather(benchmark::State& state) {
  auto registry = node().gateway->registry();
  for (auto _ : state) benchmark::DoNotOptimize(registry->Gather());
}
BENCHMARK(BM_Gather);

// Each collector alone, to see where a scrape's time goes.
void BM_Collect(benchmark::State& state, int which) {
  // which picks the collector: 0 for node info, 1 for the malware scan, 2 for offsite backups.
  // Each is built once, outside the timed loop, from the same paths and database as the sample
  // node.
  auto& n = node();
  std::shared_ptr<platform::metrics::Collector> c;
  if (which == 0) c = collector::NewNodeInfoCollector(quiet_env, n.config.ConfigBaseDir).value();
  if (which == 1) {
    c = collector::NewMalwareScanCollector(quiet_env, n.config.MalwareScan.ResultPath);
  }
  if (which == 2) {
    // Given both type names that the sample rows use.
    c = collector::NewOffsiteBackupCollector(quiet_env, n.gateway->DB, {"filesystem", "mysql"});
  }
  for (auto _ : state) {
    // A fresh sink each round, so metrics from earlier rounds do not pile up in it.
    platform::metrics::MetricSink out;
    c->Collect(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK_CAPTURE(BM_Collect, node_info, 0);
BENCHMARK_CAPTURE(BM_Collect, malware_scan, 1);
BENCHMARK_CAPTURE(BM_Collect, offsite_backup, 2);

void BM_ConnectionScrape(benchmark::State& state) {
  auto& n = node();
  // One connection serves every round, as one kept-alive client would.
  platform::http::Connection conn(n.handler);
  std::string out;
  for (auto _ : state) {
    // Cleared each round, so out never carries an earlier reply.
    out.clear();
    // A complete request ending in the blank line, asking for /metrics with gzip.
    conn.Receive("GET /metrics HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n", out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ConnectionScrape);

void BM_ConnectionBanner(benchmark::State& state) {
  auto& n = node();
  platform::http::Connection conn(n.handler);
  std::string out;
  for (auto _ : state) {
    out.clear();
    // A request for the root path with no Accept-Encoding.
    conn.Receive("GET / HTTP/1.1\r\nHost: x\r\n\r\n", out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ConnectionBanner);

void BM_NegotiateFormat(benchmark::State& state) {
  // Four media ranges with falling q values, with the wildcard last.
  std::string accept =
      "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
      "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";
  for (auto _ : state) benchmark::DoNotOptimize(platform::metrics::NegotiateFormat(accept));
}
BENCHMARK(BM_NegotiateFormat);

}  // namespace

BENCHMARK_MAIN();
namespace {
// The registry's own cost: three collectors that only send constants.
class ConstCollector : public platform::metrics::Collector {
 public:
  // One descriptor per collector, with the given name and the single label "type".
  explicit ConstCollector(const std::string& name)
      : d_(platform::metrics::NewDesc(name, "h", {"type"})) {}
  void Describe(platform::metrics::DescSink& out) const override { out.push_back(d_); }
  // Sends two constant gauges each time: 1 for "filesystem" and 2 for "mysql".
  void Collect(platform::metrics::MetricSink& out) override {
    out.push_back(platform::metrics::MustNewConstGauge(d_, 1, {"filesystem"}));
    out.push_back(platform::metrics::MustNewConstGauge(d_, 2, {"mysql"}));
  }

 private:
  platform::metrics::DescPtr d_;
};
void BM_GatherConstants(benchmark::State& state) {
  // Collectors are registered outside the timed loop; the result of Register is ignored.
  platform::metrics::Registry r;
  // GCC 12 warns wrongly about the operator+ here (see platform/base/gcc_warnings.h).
  SUITE_GCC_RESTRICT_FALSE_POSITIVE_BEGIN
  for (int i = 0; i < state.range(0); ++i)
    (void)r.Register(std::make_shared<ConstCollector>("c" + std::to_string(i)));
  SUITE_GCC_RESTRICT_FALSE_POSITIVE_END
  for (auto _ : state) benchmark::DoNotOptimize(r.Gather());
}
// range(0) is the number of collectors, c0 up to c(n-1): Arg(3) gathers from three collectors, six
// gauges in all.
BENCHMARK(BM_GatherConstants)->Arg(1)->Arg(3);
}  // namespace
