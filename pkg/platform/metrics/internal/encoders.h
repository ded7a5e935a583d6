// The encoders behind Encode (encode.h), one file each: the text formats and the
// protocol-buffer formats.
#pragma once

#include <string>
#include <vector>

#include "platform/metrics/metrics.h"
#include "platform/metrics/negotiation.h"

namespace platform::metrics::internal {

// Prometheus text 0.0.4, or OpenMetrics when `open_metrics` (which ends with "# EOF\n").
void EncodeText(const std::vector<MetricFamily>& families, bool open_metrics, std::string& out);

// `format` is one of kProtoDelimited, kProtoText and kProtoCompact.
void EncodeProto(Format format, const std::vector<MetricFamily>& families, std::string& out);

}  // namespace platform::metrics::internal
