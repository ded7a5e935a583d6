/*
 * Answers one scrape. It gathers the registry, negotiates the format from Accept and the
 * compression from Accept-Encoding, then encodes into the body and gzips it when asked. A
 * gathering failure returns early with a 500 plain-text answer, so an error body is never
 * compressed.
 */
#include "platform/metrics/exposition.h"

#include <utility>

#include "platform/metrics/encode.h"
#include "platform/metrics/gzip.h"
#include "platform/metrics/negotiation.h"

namespace platform::metrics {

Exposition Expose(Registry& registry, std::string_view accept, std::string_view accept_encoding) {
  Exposition e;
  auto families = registry.Gather();
  if (!families) {
    e.status = 500;
    e.content_type = "text/plain; charset=utf-8";
    e.body = "An error has occurred while serving metrics:\n\n" + families.error().message();
    return e;
  }
  Format format = NegotiateFormat(accept);
  e.content_type = std::string(ContentType(format));
  Encode(format, *families, e.body);
  if (NegotiateCompression(accept_encoding) == Compression::kGzip) {
    // A compressor that fails leaves the body as it is, sent uncompressed.
    if (auto z = Gzip(e.body)) {
      e.body = std::move(*z);
      e.gzip = true;
    }
  }
  return e;
}

}  // namespace platform::metrics
