// The HTTP/1.1 server on asynchronous Asio sockets: one io_context run by a few threads that
// read requests and run their handlers, more of them while handlers block, keep-alive and
// pipelining, no time-outs.
// Each connection's protocol is handled by a Connection (connection.h).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"
#include "platform/http/handler.h"

namespace platform::http {

// Serves `handler` on `address` ("host:port"; an empty host means every address; a name is
// resolved and its first IPv4 address preferred) until listening or accepting fails, which is
// the only way it returns. `threads` threads read requests and run their handlers; once so many
// are blocked in handlers that fewer than `threads` are free, more start, up to 1,024 in all
// (past that, requests wait for a handler to return), so a blocked request holds only its own
// connection; the added ones end once idle. When accepting fails while a handler is still
// blocked, it returns at once and leaves that handler's thread, and what the thread uses, to
// the end of the process. Errors read like
// "listen tcp 127.0.0.1:19900: bind: Address already in use" or
// "listen tcp: address 70000: invalid port". Raises the process's soft limit on open files to
// its hard limit first, since connections are never closed for idleness; at the limit, the
// oldest connection that has sent nothing gives way to a new one, and that is logged once.
// Sets SIGPIPE to be ignored, as servers do.
Status ListenAndServe(const std::string& address, const Handler& handler, int threads = 4);

// Splits "host:port" (the host may be bracketed: "[::1]:80"). Errors as ListenAndServe's.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

}  // namespace platform::http
