// One HTTP/1.1 server connection without its socket: it turns received bytes into response
// bytes and does no I/O itself, so tests and fuzzers can feed it raw input. Keep-alive and
// pipelining are handled here; the Asio server (http_server.h) only moves the bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/handler.h"

namespace platform::http {

// Limits of one connection.
struct Limits {
  size_t header_bytes = size_t{64} * 1024;  // request line and header fields together
  size_t body_bytes = size_t{1024} * 1024;
};

// Receive takes the bytes read from the peer and appends to `out` the bytes to send, one
// complete response per complete request, in order. A malformed request gets a 400 (431 for an
// oversized head, 413 for an oversized body) and ends the connection. Not thread-safe; one
// connection is driven by one caller at a time. `handler` must outlive the connection.
class Connection {
 public:
  explicit Connection(const Handler& handler, Limits limits = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Receive(std::string_view data, std::string& out);
  // Tells that sending the `out` of the last Receive failed with `error` after its first
  // `sent` bytes: runs the write-error callback (ResponseWriter::OnWriteError), if any, of the
  // first response that did not go out whole; those after it count as never answered. Runs
  // each callback once at most; the next Receive forgets the last one's callbacks.
  void SendFailed(size_t sent, const Error& error);
  // True once the connection must be closed after `out` has been sent.
  bool closing() const { return closing_; }

 private:
  struct Parser;
  struct WriteErrorCallback {
    size_t end;                                // where the response ends in `out`
    std::function<void(const Error&)> failed;  // empty when the handler registered none
  };
  void respond(const ServerRequest& request, bool keep_alive, std::string& out);
  void fail(int status, std::string& out);

  const Handler& handler_;
  const Limits limits_;
  std::string buffer_;  // received, not yet parsed
  std::unique_ptr<Parser> parser_;
  std::vector<WriteErrorCallback> write_error_callbacks_;  // one per response of the last Receive
  bool closing_ = false;
};

}  // namespace platform::http
