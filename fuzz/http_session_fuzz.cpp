// Raw bytes from a peer, in chunks of any size, fed to one server connection routed like the
// exporter's ("GET /metrics" and "GET /"): every answer is a whole HTTP/1.x response, and
// nothing is answered once the connection is closing.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/connection.h"
#include "platform/http/handler.h"
#include "platform/http/router.h"
#include "platform/metrics/http_handler.h"
#include "platform/metrics/metrics.h"

namespace {

namespace http = platform::http;
namespace metrics = platform::metrics;

class OneGauge : public metrics::Collector {
 public:
  void Describe(metrics::DescSink& out) const override { out.push_back(desc_); }
  void Collect(metrics::MetricSink& out) override {
    out.push_back(metrics::MustNewConstGauge(desc_, 1, {"filesystem"}));
  }

 private:
  metrics::DescPtr desc_ = metrics::NewDesc("offsite_backup_status", "Status.", {"type"});
};

const http::Handler& routed() {
  static const http::Handler handler = [] {
    auto registry = std::make_shared<metrics::Registry>();
    (void)registry->Register(std::make_shared<OneGauge>());
    auto router = std::make_shared<http::Router>();
    (void)router->Handle("GET /", [](http::ResponseWriter& w, const http::ServerRequest&) {
      (void)w.Write("banner\n");
    });
    (void)router->Handle("GET /metrics", metrics::HandlerFor(registry));
    return http::Handler(
        [router](http::ResponseWriter& w, const http::ServerRequest& r) { router->Serve(w, r); });
  }();
  return handler;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = size_t{data[0]} % 64 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  http::Limits limits;
  limits.header_bytes = 4096;  // small limits reach the 431 and 413 paths
  limits.body_bytes = 4096;
  http::Connection conn(routed(), limits);
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += chunk) {
    bool was_closing = conn.closing();
    size_t before = out.size();
    conn.Receive(bytes.substr(i, chunk), out);
    if (was_closing && out.size() != before) std::abort();
    if (out.size() != before && !std::string_view(out).substr(before).starts_with("HTTP/1.")) {
      std::abort();
    }
  }
  return 0;
}
