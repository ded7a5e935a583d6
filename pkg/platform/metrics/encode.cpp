/*
 * Routes encoding by format: both OpenMetrics versions use the text encoder with its OpenMetrics
 * switch on, and all three protocol-buffer formats go to one encoder that is passed the format
 * itself.
 */
#include "platform/metrics/encode.h"

#include "platform/metrics/internal/encoders.h"

namespace platform::metrics {

void Encode(Format format, const std::vector<MetricFamily>& families, std::string& out) {
  switch (format) {
    case Format::kText:
      internal::EncodeText(families, false, out);
      break;
    case Format::kOpenMetrics100:
    case Format::kOpenMetrics001:
      internal::EncodeText(families, true, out);
      break;
    case Format::kProtoDelimited:
    case Format::kProtoText:
    case Format::kProtoCompact:
      internal::EncodeProto(format, families, out);
      break;
  }
}

}  // namespace platform::metrics
