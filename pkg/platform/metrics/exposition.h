// The exposition of gathered metrics: choosing the format from an Accept header and the
// compression from an Accept-Encoding header (pure functions, safe on any input), encoding the
// families as Prometheus text 0.0.4, OpenMetrics text or protocol buffers, and one scrape
// answered as status, headers and body.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/http_server.h"
#include "platform/metrics/metrics.h"

namespace platform::metrics {

enum class Format {
  kText,            // text/plain; version=0.0.4
  kOpenMetrics100,  // application/openmetrics-text; version=1.0.0
  kOpenMetrics001,  // application/openmetrics-text; version=0.0.1
  kProtoDelimited,  // length-delimited MetricFamily messages
  kProtoText,       // protobuf text format
  kProtoCompact,    // protobuf text format, one line per family
};

enum class Compression { kIdentity, kGzip };

// The format the Accept header prefers: its media ranges are taken by descending q-value
// (ranges of equal weight in the order written, except that wildcards come after concrete
// types), those with q=0 are refused, and the first range naming an offered format wins.
// Nothing offered, an empty header or one that does not parse: kText.
Format NegotiateFormat(std::string_view accept);

// "gzip" when the Accept-Encoding header gives gzip (or "*") a higher weight than identity;
// otherwise, also for an empty or unparsable header, kIdentity. Codings with q=0 are refused.
Compression NegotiateCompression(std::string_view accept_encoding);

// The Content-Type header value of a format.
std::string_view ContentType(Format format);

// Appends the encoded families to `out`; OpenMetrics ends with "# EOF\n".
void Encode(Format format, const std::vector<MetricFamily>& families, std::string& out);

// The gzip member holding `data` (fastest compression level).
Result<std::string> Gzip(std::string_view data);

// Formats a sample value as the text formats write it: the shortest digits that read back as
// the same double, in exponent form when the decimal exponent is below -4 or 6 and above
// ("1e-05", "1.797398166e+09"), otherwise plain ("90", "0.5"); NaN, +Inf, -Inf. OpenMetrics
// adds ".0" to a plain integral value ("90.0").
std::string FormatValue(double value, bool open_metrics);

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

// The HTTP handler serving Expose over the registry: the first Accept header, every
// Accept-Encoding header. Writing errors end the response silently.
http::Handler HandlerFor(const std::shared_ptr<Registry>& registry);

}  // namespace platform::metrics
