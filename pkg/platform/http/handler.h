// What a server-side handler sees: the request, the writer it answers through, and the
// handler type itself. Servers, the router and the metrics handler all meet here, so a
// handler can be written and tested without any server.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/headers.h"

namespace platform::http {

struct ServerRequest {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // the request target as sent
  std::string path;       // the target's path, percent-decoded
  std::string raw_query;  // what followed "?", not decoded
  int version = 11;       // 10 or 11
  Headers header;
  std::string body;
};

// What a handler writes its answer to. The status defaults to 200.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sets the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body. Fails when the response can no longer be delivered.
  virtual Status Write(std::string_view data) = 0;
  // Registers what to run, once, when the response turns out not to reach the client because
  // sending it failed (the peer reset or closed the connection): a server thread calls it
  // with the send error after the handler has returned. Writers that send nothing later
  // ignore it.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): overriders keep the callback
  virtual void OnWriteError(std::function<void(const Error&)> /*failed*/) {}
};

using Handler = std::function<void(ResponseWriter&, const ServerRequest&)>;

}  // namespace platform::http
