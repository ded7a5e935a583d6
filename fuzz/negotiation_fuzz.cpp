// Accept and Accept-Encoding headers of any content (split at the first line feed): the
// negotiation always settles on one of the formats, with its content type.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/metrics/negotiation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  std::string_view accept = text.substr(0, nl);
  std::string_view encoding = nl == std::string_view::npos ? "" : text.substr(nl + 1);
  platform::metrics::Format format = platform::metrics::NegotiateFormat(accept);
  if (platform::metrics::ContentType(format).empty()) std::abort();
  (void)platform::metrics::NegotiateCompression(encoding);
  return 0;
}
