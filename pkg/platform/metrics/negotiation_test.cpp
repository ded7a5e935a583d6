/*
 * Table tests of the two negotiation functions: each case hands one header string to
 * NegotiateFormat or NegotiateCompression and expects a single enum value, with the header
 * streamed into the failure message so a failing row can be found.
 */
#include "platform/metrics/negotiation.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::metrics {
namespace {

// The rows run from empty and wildcard headers through case-insensitive and quoted parameters, and
// an unknown OpenMetrics version that falls back to kText, to protobuf types told apart by their
// encoding parameter. They end with q-value ordering, including a range with an unparsable q that
// is never chosen and a header of stray separators and quoted commas.
TEST(NegotiateFormatTest, Table) {
  // Every protobuf row builds on this type and proto parameter; only the appended encoding picks
  // among the three protobuf formats, and a different proto value matches none of them.
  const std::string proto =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";
  struct Case {
    std::string accept;
    Format want;
  } cases[] = {
      {"", Format::kText},
      {"*/*", Format::kText},
      {"text/plain", Format::kText},
      {"text/plain;version=0.0.4", Format::kText},
      {"text/plain;version=0.0.3, application/openmetrics-text", Format::kOpenMetrics001},
      {"application/openmetrics-text", Format::kOpenMetrics001},
      {"application/openmetrics-text; version=1.0.0", Format::kOpenMetrics100},
      {"Application/OpenMetrics-Text;Version=1.0.0", Format::kOpenMetrics100},
      {"application/openmetrics-text;version=\"1.0.0\"", Format::kOpenMetrics100},
      {"application/openmetrics-text;version=2.0.0", Format::kText},
      // Prometheus 2.42's two Accept headers.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kOpenMetrics100},
      {proto + ";encoding=delimited,application/openmetrics-text;version=1.0.0;q=0.8,"
               "application/openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,"
               "*/*;q=0.1",
       Format::kProtoDelimited},
      {proto + ";encoding=text", Format::kProtoText},
      {proto + ";encoding=compact-text", Format::kProtoCompact},
      {proto + ";encoding=json, text/plain;q=0.2", Format::kText},
      {"application/vnd.google.protobuf;proto=other;encoding=delimited", Format::kText},
      // q-values order the ranges; the header's order breaks ties; q=0 refuses.
      {"text/plain;q=0.5, application/openmetrics-text;q=0.9", Format::kOpenMetrics001},
      {"application/openmetrics-text, text/plain", Format::kOpenMetrics001},
      {"text/plain, application/openmetrics-text", Format::kText},
      {"*/*;q=1, application/openmetrics-text;q=1", Format::kOpenMetrics001},
      {"application/openmetrics-text;q=0, text/plain;q=0.1", Format::kText},
      {proto + ";encoding=delimited;q=0, application/openmetrics-text;q=0.1",
       Format::kOpenMetrics001},
      {"application/openmetrics-text;q=bogus, " + proto + ";encoding=text;q=0.1",
       Format::kProtoText},
      {",,;;,garbage/\"quoted,comma\";x=\"a,b\"", Format::kText},
  };
  for (const auto& c : cases) {
    // The loop has no index, so the header text printed on failure is what identifies the row.
    EXPECT_EQ(NegotiateFormat(c.accept), c.want) << c.accept;
  }
}

// Compression rows: gzip matches in any case, other codings or a bare "*" leave identity, and q=0
// or an unparsable q refuses gzip. When gzip and identity have equal weight, as in "identity,
// gzip", identity is kept.
TEST(NegotiateCompressionTest, Table) {
  struct Case {
    std::string header;
    Compression want;
  } cases[] = {
      {"", Compression::kIdentity},
      {"gzip", Compression::kGzip},
      {"GZip", Compression::kGzip},
      {"gzip, deflate, br", Compression::kGzip},
      {"deflate", Compression::kIdentity},
      {"*", Compression::kIdentity},
      {"gzip;q=0", Compression::kIdentity},
      {"identity;q=0.5, gzip;q=0.8", Compression::kGzip},
      {"identity, gzip", Compression::kIdentity},
      {"gzip;q=0.5, *;q=0.1", Compression::kGzip},
      {"gzip;q=x", Compression::kIdentity},
  };
  for (const auto& c : cases) EXPECT_EQ(NegotiateCompression(c.header), c.want) << c.header;
}

}  // namespace
}  // namespace platform::metrics
