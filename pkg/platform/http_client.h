// An HTTP client on libcurl for the suite's two outgoing requests. One call is one exchange:
// redirects followed by libcurl's rules, proxies taken from the usual environment variables,
// no cookies, only http and https. A custom Authorization header is never sent on to another
// host when a redirect leaves the original one.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value", sent as given
  std::string body;                  // sent when method is not GET/HEAD, its length stated
  long timeout_ms = 0;               // the whole exchange, body included; 0: none
  int max_redirects = 9;             // redirects followed; one more is an error
  bool accept_gzip = false;          // send "Accept-Encoding: gzip" and decode such bodies
  // How many body bytes to read, decided from the final status code once the head is in.
  // Reading stops there without an error. Unset: the whole body.
  std::function<size_t(long status)> body_limit;
};

struct Response {
  long status = 0;
  std::string status_text;  // "503 Service Unavailable": the code and the reason phrase
  std::string body;         // what was read of the body (decoded)
  // The failure of reading the body after the head had arrived (a broken connection, the
  // time limit); the head and what was read before it are still here.
  Status body_status;
};

// Makes the exchange. Fails when no final response head arrives: a malformed URL, name
// resolution, connection or TLS failure, the time limit, too many redirects.
// Errors read `Get "URL": detail`; a time limit has kind kTimeout.
Result<Response> Do(const Request& request);

// The standard reason phrase of a status code, or "" when it has none.
std::string_view StatusPhrase(long status);

}  // namespace platform::http
