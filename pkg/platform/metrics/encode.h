// Encoding gathered families in the exposition formats: Prometheus text 0.0.4, OpenMetrics
// text and the protocol-buffer forms (see negotiation.h for how a format is chosen).
#pragma once

#include <string>
#include <vector>

#include "platform/metrics/metrics.h"
#include "platform/metrics/negotiation.h"

namespace platform::metrics {

// Appends the encoded families to `out`; OpenMetrics ends with "# EOF\n".
void Encode(Format format, const std::vector<MetricFamily>& families, std::string& out);

// Formats a sample value as the text formats write it: the shortest digits that read back as
// the same double, in exponent form when the decimal exponent is below -4 or 6 and above
// ("1e-05", "1.797398166e+09"), otherwise plain ("90", "0.5"); NaN, +Inf, -Inf. OpenMetrics
// adds ".0" to a plain integral value ("90.0").
std::string FormatValue(double value, bool open_metrics);

}  // namespace platform::metrics
