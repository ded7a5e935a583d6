// One HTTP/1.1 server connection without its socket: it turns received bytes into response
// bytes and does no I/O itself, so tests and fuzzers can feed it raw input. Framing, keep-alive
// and pipelining are handled here; the Asio server (http_server.h) moves the bytes and chooses
// the thread each handler runs on.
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

// A connection answers one request at a time: Feed gives it the bytes read from the peer, Next
// parses up to the end of the next request, and Answer runs the handler on that request and
// appends its response. A server thus decides when each request is handled and need not read
// further while a response is unsent. A malformed request, or one whose framing is ambiguous
// (RFC 9112: a Transfer-Encoding that does not end in chunked, one beside a Content-Length or in
// an HTTP/1.0 request; no Host in HTTP/1.1, several Host lines), gets a 400 (431 for an
// oversized head, 413 for an oversized body) and ends the connection. Empty lines before a
// request line are skipped. Not thread-safe; one connection is driven by one caller at a time.
// `handler` must outlive the connection.
class Connection {
 public:
  explicit Connection(const Handler& handler, Limits limits = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Adds bytes received from the peer; they are parsed by Next.
  void Feed(std::string_view data);
  // True when a complete request is ready for Answer (it stays ready until answered). False when
  // more bytes are needed or the connection is closing; a malformed request's error response
  // has then been appended to `out`. May append an interim "100 Continue" response to `out`,
  // once, for a request whose client waits for it before sending the body. Forgets the
  // write-error callbacks of the responses made before.
  bool Next(std::string& out);
  // Runs the handler on the request that Next made ready, if any, and appends its response.
  void Answer(std::string& out);
  // Feed, then Next and Answer as long as a request is ready: the answers of `data` at once.
  void Receive(std::string_view data, std::string& out);
  // Tells that sending the `out` of the last Next and Answer (or Receive) failed with `error`
  // after its first `sent` bytes: runs the write-error callback (ResponseWriter::OnWriteError),
  // if any, of the first response that did not go out whole; those after it count as never
  // answered. Runs each callback once at most.
  void SendFailed(size_t sent, const Error& error);
  // True once the connection must be closed after `out` has been sent.
  bool closing() const { return closing_; }

 private:
  struct Parser;
  struct WriteErrorCallback {
    size_t end;                                // where the response ends in `out`
    std::function<void(const Error&)> failed;  // empty when the handler registered none
  };
  bool next(std::string& out);
  void continueIfAwaited(std::string& out);
  void respond(const ServerRequest& request, bool keep_alive, std::string& out);
  void fail(int status, std::string& out);

  const Handler& handler_;
  const Limits limits_;
  std::string buffer_;              // received, not yet parsed
  std::unique_ptr<Parser> parser_;  // the request being parsed, once its first byte came
  ServerRequest ready_request_;     // meaningful while ready_
  bool ready_keep_alive_ = false;   // meaningful while ready_
  bool ready_ = false;              // a parsed request waits for Answer
  std::vector<WriteErrorCallback> write_error_callbacks_;  // one per response of the last Receive
  bool closing_ = false;
};

}  // namespace platform::http
