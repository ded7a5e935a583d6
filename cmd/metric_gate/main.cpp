// metric_gate: the HTTP exporter that the Prometheus server scrapes. Arguments are ignored.
#include <fmt/format.h>

#include <thread>

#include "exporter/gateway.h"
#include "platform/base/log.h"
#include "platform/env/env.h"
#include "platform/http/http_server.h"
#include "quarl/config.h"

int main() try {
  quarl::Config config = quarl::NewConfig(platform::DefaultEnv());
  auto gateway = exporter::NewGateway(platform::DefaultEnv(), config);
  if (!gateway) platform::log::Fatal(gateway.error().message());
  platform::http::Router router = exporter::SetupRoutes(**gateway);
  std::string address = fmt::format("{}:{}", config.MetricGate.Host, config.MetricGate.Port);
  platform::log::Print("Start listening on " + address);
  // A few threads do the I/O of every connection; handlers, which may block on files or
  // SQLite, run on threads of their own.
  int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  auto served = platform::http::ListenAndServe(
      address, [&router](auto& w, const auto& r) { router.Serve(w, r); }, threads);
  platform::log::Fatal(served.error().message());
} catch (...) {
  // Only running out of memory throws here; end as any fatal error does.
  platform::log::Fatal("metric_gate: out of memory");
}
