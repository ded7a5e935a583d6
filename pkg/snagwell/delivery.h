// Counter delivery: one POST of the per-IP deltas of a pass to the counter ingest endpoint.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/env/env.h"
#include "snagwell/event.h"

namespace snagwell {

// Posts {"timestamp":...,"host":...,"counters":{...}} to `endpoint` through env.HttpDo with a
// 10-second limit on the whole exchange, the timestamp from env.Now(), sending
// "Authorization: Bearer KEY" only when `api_key` is not empty (and never to another host
// after a redirect). No error means the final status was 200 to 299 (a body that breaks off
// after such a status is logged through env.Log); another status gives "snagwell: endpoint
// returned 503 Service Unavailable" and the like; a failed exchange gives the client's error.
platform::Status SendCounters(platform::env::Env& env, const std::string& endpoint,
                              const std::string& api_key, std::string_view host,
                              const Deltas& counters);

}  // namespace snagwell
