/*
 * Builds the JSON document of a pass's per-IP counter deltas and posts it through the Env in one
 * HTTP request. encodeCounters writes the timestamp, the host and a counters object whose keys
 * come out in sortedEntries order. SendCounters puts that document in a POST with fixed headers
 * and checks the API key before it becomes a header. It hands the request to env.HttpDo and turns
 * the outcome into a Status.
 */
#include "snagwell/delivery.h"

#include "platform/http/http_client.h"
#include "platform/text/json_writer.h"
#include "platform/time/rfc3339.h"
#include "quarl/config.h"
#include "snagwell/internal/delivery.h"
#include "snagwell/internal/sorted_entries.h"

namespace snagwell::internal {

std::string encodeCounters(const platform::time::Time& now, std::string_view host,
                           const Deltas& counters) {
  std::string out;
  // The reserve is only a size guess: 64 bytes for the fixed keys and stamp, plus about 24 per
  // counter. A longer document just grows the string.
  out.reserve(64 + host.size() + counters.size() * 24);
  platform::text::json::Writer w(out);
  w.BeginObject();
  w.Key("timestamp");
  // The stamp is cut to the whole UTC second, so a Time of 14:34:56.999+02:00 is written as
  // 12:34:56Z, as the encoding test shows.
  w.String(platform::time::FormatRFC3339UTCSeconds(now));
  w.Key("host");
  w.String(host);
  w.Key("counters");
  w.BeginObject();
  for (const auto* entry : sortedEntries(counters)) {
    w.Key(entry->first);
    w.Int(entry->second);
  }
  w.EndObject();
  w.EndObject();
  return out;
}

}  // namespace snagwell::internal

namespace snagwell {
namespace {

constexpr long kTimeoutMs = 10000;

// A header value must not carry control characters other than tab: a line break in the key
// would let the configuration add headers or requests of its own.
bool validHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

platform::Status SendCounters(platform::env::Env& env, const std::string& endpoint,
                              const std::string& api_key, std::string_view host,
                              const Deltas& counters) {
  platform::http::Request request;
  request.method = "POST";
  request.url = endpoint;
  request.body = internal::encodeCounters(env.Now(), host, counters);
  request.timeout_ms = kTimeoutMs;
  request.discard_body = true;  // read to its end as it arrives, never held
  request.headers.push_back("Content-Type: application/json");
  request.headers.push_back("User-Agent: " + quarl::UserAgent());
  // An empty key sends no Authorization header at all and is never checked.
  if (!api_key.empty()) {
    if (!validHeaderValue(api_key)) {
      return platform::Fail("snagwell: invalid API key: it holds control characters");
    }
    request.headers.push_back("Authorization: Bearer " + api_key);
  }

  auto response = env.HttpDo(request);
  if (!response) return platform::Fail(response.error());
  // Only 200 to 299 counts as delivered; any other final status falls through to the error below.
  if (response->status >= 200 && response->status <= 299) {
    // A body that breaks off after a success status is only logged, because the status already
    // settled delivery and the call still succeeds.
    if (!response->body_status) {
      env.Log("snagwell: draining response body: " + response->body_status.error().message());
    }
    return {};
  }
  // status_text holds the code with its reason, e.g. "503 Slow Down"; the tests show a bare "503"
  // status line reported as "503 Service Unavailable".
  return platform::Fail("snagwell: endpoint returned " + response->status_text);
}

}  // namespace snagwell
