// The HTTP side of the exposition: a handler that answers a scrape from a registry. Kept apart
// from the registry and the encoders, so that they link no HTTP code.
#pragma once

#include <memory>

#include "platform/http/handler.h"
#include "platform/metrics/metrics.h"

namespace platform::metrics {

// The HTTP handler serving Expose (exposition.h) over the registry: the first Accept header,
// every Accept-Encoding header. Writing errors end the response silently.
http::Handler HandlerFor(const std::shared_ptr<Registry>& registry);

}  // namespace platform::metrics
