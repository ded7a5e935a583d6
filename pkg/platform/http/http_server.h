// The HTTP/1.1 server on asynchronous Asio sockets: one io_context run by a few threads, no
// thread per idle connection, keep-alive and pipelining, no time-outs. Each connection's
// protocol is handled by a Connection (connection.h); a handler may block, and the server then
// runs its I/O on other threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"
#include "platform/http/handler.h"

namespace platform::http {

// Serves `handler` on `address` ("host:port"; an empty host means every address; a name is
// resolved and its first IPv4 address preferred) until listening or accepting fails, which is
// the only way it returns. `threads` threads serve all connections; while handlers block,
// more are started, so that a thread is always free for I/O and new connections (a blocked
// request holds only its own connection), and those extra ones end once idle. Errors read like
// "listen tcp 127.0.0.1:19900: bind: Address already in use" or
// "listen tcp: address 70000: invalid port". Raises the process's soft limit on open files to
// its hard limit first, since connections are never closed for idleness.
Status ListenAndServe(const std::string& address, const Handler& handler, int threads = 4);

// Splits "host:port" (the host may be bracketed: "[::1]:80"). Errors as ListenAndServe's.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

}  // namespace platform::http
