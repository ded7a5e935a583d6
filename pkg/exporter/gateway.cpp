/*
 * Builds the metrics gateway and serves its two routes. NewGateway logs, opens the state database
 * and then runs initMetrics. initMetrics reads common.json once to decide whether the
 * offsite-backup collector is registered, then registers the node-information and malware-scan
 * collectors on a private registry and builds the exposition handler from it. SetupRoutes binds
 * "GET /" to HandleRequest, which writes the access line through LoggedPath and then the banner.
 * It binds "GET /metrics" to ServeMetrics, which only hands the request to that exposition
 * handler.
 */
#include "exporter/gateway.h"

#include "collector/malware_scan_collector.h"
#include "collector/node_info_collector.h"
#include "collector/offsite_backup_collector.h"
#include "platform/metrics/http_handler.h"
#include "quarl/node_environment.h"

namespace exporter {

using platform::Fail;

std::string LoggedPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(path.size());
  // Each byte is taken as unsigned char, so bytes 0x80 and above never fall in the escaped range
  // and UTF-8 passes unchanged. A carriage return, 0x0d, becomes "\x0d": kHex[0x0d >> 4] is '0'
  // and kHex[0x0d & 15] is 'd'.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

platform::Result<std::unique_ptr<Gateway>> NewGateway(platform::env::Env& env,
                                                      const quarl::Config& config) {
  env.Log("Initializing gateway...");
  // The database is opened before any Gateway exists, so its error comes back unwrapped and
  // nothing else is built or read.
  auto db = quarl::GetStateConnection(config, env);
  if (!db) return Fail(db.error());
  auto g = std::make_unique<Gateway>(env);
  g->DB = std::move(*db);
  g->config_ = &config;
  // The backup types the offsite collector reports on, one labelled series per type, in this
  // order.
  g->backupTypes_ = {"filesystem", "mysql"};
  if (auto s = g->initMetrics(); !s) return Fail(s.error());
  return g;
}

platform::Status Gateway::initMetrics() {
  auto failed = [](const platform::Error& e) {
    return Fail(platform::Wrap("initializing metrics", e));
  };
  // The registry stays local until every collector has registered, so a failed start never leaves
  // a half-filled registry on the gateway.
  auto registry = std::make_shared<platform::metrics::Registry>();
  quarl::NodeEnvironment node_env{config_->ConfigBaseDir};
  auto common = node_env.GetCommonConfig();
  if (!common) return failed(platform::Wrap("GetCommonConfig", common.error()));
  // Decided once: a later change of dedicated_hardware needs a restart.
  if (common->DedicatedHardware) {
    auto offsite = collector::NewOffsiteBackupCollector(env_, DB, backupTypes_);
    if (auto s = registry->Register(offsite); !s) return failed(s.error());
  }
  // This collector reads common.json once more. Its failure is not one of this step's own:
  // metric_gate ends with the collector's line as it stands.
  auto node_info = collector::NewNodeInfoCollector(env_, config_->ConfigBaseDir);
  if (!node_info) return Fail(node_info.error());
  if (auto s = registry->Register(*node_info); !s) return failed(s.error());
  auto malware = collector::NewMalwareScanCollector(env_, config_->MalwareScan.ResultPath);
  if (auto s = registry->Register(malware); !s) return failed(s.error());
  // Reached only after every registration succeeded; ServeMetrics relies on metricsHandler_ being
  // set here.
  metricsRegistry_ = registry;
  metricsHandler_ = platform::metrics::HandlerFor(registry);
  return {};
}

void Gateway::HandleRequest(platform::http::ResponseWriter& w,
                            const platform::http::ServerRequest& r) {
  env_.Log("=> " + r.method + " " + LoggedPath(r.path));
  auto write_failed = [&env = env_](const platform::Error& e) {
    env.Log("Error writing response: " + e.message());
  };
  // The body is buffered; a send that fails later reports through the callback.
  w.OnWriteError(write_failed);
  w.WriteHeader(200);
  if (auto s = w.Write(kBanner); !s) write_failed(s.error());
}

void Gateway::ServeMetrics(platform::http::ResponseWriter& w,
                           const platform::http::ServerRequest& r) {
  metricsHandler_(w, r);
}

platform::http::Router SetupRoutes(Gateway& gateway) {
  platform::http::Router router;
  // Both patterns are fixed and distinct, so registering them cannot fail.
  (void)router.Handle("GET /", [&gateway](auto& w, const auto& r) { gateway.HandleRequest(w, r); });
  (void)router.Handle("GET /metrics",
                      [&gateway](auto& w, const auto& r) { gateway.ServeMetrics(w, r); });
  return router;
}

}  // namespace exporter
