// An HTTP client on libcurl for the suite's two outgoing requests. One call is one exchange:
// redirects followed by libcurl's rules, proxies taken from the usual environment variables,
// no cookies, only http and https. A custom Authorization header is never sent on to another
// host when a redirect leaves the original one. libcurl is loaded by the first call, so a
// process that makes no request never maps it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace platform::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value", sent as given
  std::string body;                  // sent when method is not GET/HEAD, its length stated
  long timeout_ms = 0;               // the whole exchange, body included; 0: none
  int max_redirects = 9;             // redirects followed; one more is an error
  // Send "Accept-Encoding: gzip" and decode the body as its Content-Encoding says (gzip, one
  // member or several, or deflate); a stream that stops before its end, or any other coding,
  // is a failed read of the body (Response::body_status).
  bool accept_gzip = false;
  // How many body bytes to read, decided from the final status code once the head is in.
  // Reading stops there without an error. Unset: the whole body.
  std::function<size_t(long status)> body_limit;
  // Read the whole body but keep none of it, as it arrives: Response::body stays empty.
  bool discard_body = false;
};

struct Response {
  long status = 0;
  // "503 Service Unavailable": the code and the reason phrase as sent, or the standard phrase
  // where the status line carries none (HTTP/2).
  std::string status_text;
  std::string body;  // what was read of the body (decoded)
  // The failure of reading the body after the head had arrived (a broken connection, the
  // time limit, a body that cannot be decoded, a Content-Length that gives no length, so that
  // the end of the connection cannot tell a whole body from a cut one); the head and what was
  // read before it are still here.
  Status body_status;
};

// Makes the exchange. Fails when the target's own final response head does not arrive whole: a
// URL that is malformed, holds a control byte or whose scheme is not http or https (refused
// before anything is sent), name resolution, connection, proxy tunnel or TLS failure, a
// connection closed inside the head, the time limit, too many redirects. A proxy's answer to a
// tunnel request (CONNECT) is never taken for the response. Errors read `Get "URL": detail`
// (the URL escaped as %q shows it when it holds a control byte); a time limit has kind
// kTimeout. When libcurl cannot be
// loaded (on the first call of the process; later calls fail alike), nothing is sent and the
// detail reads "load libcurl: <why>". Safe to call from several threads.
Result<Response> Do(const Request& request);

}  // namespace platform::http
