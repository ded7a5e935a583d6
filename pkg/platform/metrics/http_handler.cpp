/*
 * Adapts Expose to HTTP. The handler holds the registry through its captured shared_ptr and copies
 * the content type and gzip flag into headers. It adds nosniff on any non-200 status, then writes
 * the status and body, ignoring a failed write.
 */
#include "platform/metrics/http_handler.h"

#include "platform/metrics/exposition.h"

namespace platform::metrics {

http::Handler HandlerFor(const std::shared_ptr<Registry>& registry) {
  return [registry](http::ResponseWriter& w, const http::ServerRequest& r) {
    Exposition e = Expose(*registry, r.header.Joined("Accept"), r.header.Joined("Accept-Encoding"));
    w.header().Set("Content-Type", e.content_type);
    if (e.gzip) w.header().Set("Content-Encoding", "gzip");
    if (e.status != 200) w.header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(e.status);
    (void)w.Write(e.body);
  };
}

}  // namespace platform::metrics
