// metric_gate: the HTTP exporter that the Prometheus server scrapes. Arguments are ignored.
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <thread>

#include "exporter/gateway.h"
#include "platform/base/log.h"
#include "platform/env/env.h"
#include "platform/http/http_server.h"
#include "quarl/config.h"

namespace {
// As many as the threads that serve at most while nothing blocks: two shared by those threads
// halved the scrape rate in measurements, four cost nothing measurable.
constexpr int kHeaps = 4;
}  // namespace

int main() try {
  // A few threads serve, and a burst of blocked scrapes may add hundreds for a while. The
  // allocator would give each thread beyond the first few a heap of its own (up to eight per
  // core), and every heap keeps some of what its scrapes freed after the thread is gone:
  // tens of MB after one burst. A few heaps shared by all threads keep memory near its usual
  // level; each thread's own small cache keeps the common case free of contention.
  (void)mallopt(M_ARENA_MAX, kHeaps);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  quarl::Config config = quarl::NewConfig(platform::env::DefaultEnv());
  auto gateway = exporter::NewGateway(platform::env::DefaultEnv(), config);
  if (!gateway) platform::log::Fatal(gateway.error().message());
  platform::http::Router router = exporter::SetupRoutes(**gateway);
  std::string address = fmt::format("{}:{}", config.MetricGate.Host, config.MetricGate.Port);
  platform::log::Print("Start listening on " + address);
  // A few threads read requests and run their handlers; more come when handlers block on
  // files or SQLite.
  int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  auto served = platform::http::ListenAndServe(
      address, [&router](auto& w, const auto& r) { router.Serve(w, r); }, threads);
  platform::log::Fatal(served.error().message());
} catch (...) {
  // Only running out of memory throws here; end as any fatal error does.
  platform::log::Fatal("metric_gate: out of memory");
}
