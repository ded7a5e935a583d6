// The metrics gateway: the state database handle, the private metrics registry with its
// collectors, the exposition handler, the router with its two routes and the banner page.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/env/env.h"
#include "platform/http/http_server.h"
#include "platform/http/router.h"
#include "platform/metrics/metrics.h"
#include "quarl/config.h"
#include "quarl/database.h"

namespace exporter {

// The banner of every path but /metrics: 77 bytes.
inline constexpr std::string_view kBanner =
    "Quorvane Quarl metric gate running. See /metrics for the Prometheus metrics.\n";

// Built once by NewGateway and only read afterwards, so any number of requests may use it.
class Gateway {
 public:
  // `env` must outlive the gateway: the access-log lines and the collectors' messages go
  // through env.Log, the offsite-backup ages are taken from env.Now().
  explicit Gateway(platform::env::Env& env) : env_(env) {}

  quarl::StateDB DB;  // held until the process ends; never closed

  // The handler of "GET /": logs "=> METHOD PATH" (the path through LoggedPath) as its access
  // log, answers 200 with the banner, and logs "Error writing response: ..." when the body
  // cannot be written or sending the response to the client fails.
  void HandleRequest(platform::http::ResponseWriter& w, const platform::http::ServerRequest& r);
  // The handler of "GET /metrics": the exposition handler.
  void ServeMetrics(platform::http::ResponseWriter& w, const platform::http::ServerRequest& r);

  std::shared_ptr<platform::metrics::Registry> registry() const { return metricsRegistry_; }

 private:
  friend platform::Result<std::unique_ptr<Gateway>> NewGateway(platform::env::Env&,
                                                               const quarl::Config&);
  // Reads common.json, registers the collectors and builds the exposition handler. Its own
  // failures read "initializing metrics: ..."; the node-information collector's failure comes
  // back as that collector gives it ("failed to load common config: ...").
  platform::Status initMetrics();

  platform::env::Env& env_;
  const quarl::Config* config_ = nullptr;
  std::vector<std::string> backupTypes_;
  std::shared_ptr<platform::metrics::Registry> metricsRegistry_;
  platform::http::Handler metricsHandler_;
};

// The request path as the access log writes it: control bytes (0x00-0x1f, 0x7f) as "\xNN"
// with lower-case hex, so that no path can end a log line or forge another; every other byte
// as it is.
std::string LoggedPath(std::string_view path);

// Logs "Initializing gateway..." through `env`, opens the state database (its error comes
// back unchanged) and builds the metrics (see initMetrics for its errors). `env` and `config`
// must outlive the gateway.
platform::Result<std::unique_ptr<Gateway>> NewGateway(platform::env::Env& env,
                                                      const quarl::Config& config);

// The router with "GET /metrics" and "GET /" on the gateway, which must outlive it.
platform::http::Router SetupRoutes(Gateway& gateway);

}  // namespace exporter
