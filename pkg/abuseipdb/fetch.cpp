// The download of the list from the platform API.
#include "abuseipdb/abuseipdb.h"
#include "platform/base/strings.h"
#include "platform/env/env.h"
#include "platform/http/http_client.h"

namespace abuseipdb {
namespace {

// The package's HTTP client settings: 30 seconds for the whole exchange, gzip undone, at most
// 10 requests in a row (a tenth redirect fails), no header of our own. Off 200 only an excerpt
// of the body is read.
constexpr long kRequestTimeoutMs = 30000;
constexpr int kMaxRedirects = 9;
constexpr size_t kExcerptBytes = 512;

}  // namespace

platform::Result<std::string> FetchBlocklist(const quarl::Config& config, platform::env::Env& env) {
  platform::http::Request request;
  request.url = config.QuorvaneApi.BaseUrl + "/v2/ip-block-list/list-ips/";
  request.timeout_ms = kRequestTimeoutMs;
  request.max_redirects = kMaxRedirects;
  request.accept_gzip = true;
  request.body_limit = [](long status) {
    return status == 200 ? static_cast<size_t>(-1) : kExcerptBytes;
  };
  auto response = env.HttpDo(request);
  if (!response) return platform::Fail(response.error());
  if (response->status != 200) {
    return platform::Fail("fetching blocklist: unexpected status " + response->status_text + ": " +
                          std::string(platform::TrimUnicodeSpace(response->body)));
  }
  if (!response->body_status) return platform::Fail(response->body_status.error());
  return std::move(response->body);
}

}  // namespace abuseipdb
