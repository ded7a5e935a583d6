// The document that SendCounters posts, apart from the sending.
#pragma once

#include <string>
#include <string_view>

#include "platform/time/time.h"
#include "snagwell/event.h"

namespace snagwell::internal {

// The counters document: {"timestamp":...,"host":...,"counters":{...}}.
std::string encodeCounters(const platform::time::Time& now, std::string_view host,
                           const Deltas& counters);

}  // namespace snagwell::internal
