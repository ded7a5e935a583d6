// Choosing the exposition format from an Accept header and the compression from an
// Accept-Encoding header: pure functions, safe on any input.
#pragma once

#include <string_view>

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

}  // namespace platform::metrics
