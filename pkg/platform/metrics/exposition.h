// One scrape answered as status, content type and body: gathering the registry, choosing the
// format and the compression from the request's headers, encoding and compressing. No HTTP
// types: the HTTP handler over it is in http_handler.h.
#pragma once

#include <string>
#include <string_view>

#include "platform/metrics/metrics.h"

namespace platform::metrics {

// One scrape's answer.
struct Exposition {
  int status = 200;
  std::string content_type;
  bool gzip = false;  // the body is gzip-compressed: send "Content-Encoding: gzip"
  std::string body;
};

// Gathers the registry and encodes the families as the two headers ask. When gathering fails:
// status 500, text/plain, uncompressed, "An error has occurred while serving metrics:\n\n" and
// the error's message.
Exposition Expose(Registry& registry, std::string_view accept, std::string_view accept_encoding);

}  // namespace platform::metrics
