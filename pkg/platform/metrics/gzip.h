// Compressing a response body for "Content-Encoding: gzip".
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::metrics {

// The gzip member holding `data` (fastest compression level). Fails only when zlib cannot set
// up or reset its compressor.
Result<std::string> Gzip(std::string_view data);

}  // namespace platform::metrics
