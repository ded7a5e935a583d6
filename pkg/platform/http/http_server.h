// The HTTP/1.1 server side: the request and response types handlers see, a connection core
// that turns received bytes into response bytes without doing any I/O itself (so tests and
// fuzzers can feed it raw input), and the server that runs those cores on asynchronous Asio
// sockets: one io_context run by a few threads, no thread per idle connection, keep-alive and
// pipelining, no time-outs. A handler may block: the server then runs its I/O on other threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace platform::http {

// Header fields in the order they were added; names compare without regard to ASCII case.
class Headers {
 public:
  // The first value of the field, or "" when absent.
  std::string_view Get(std::string_view name) const;
  // All values of the field joined with ", " (one list, as RFC 9110 allows), or "".
  std::string Joined(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field by `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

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

// The standard reason phrase of a status code ("Method Not Allowed"), or "".
std::string_view StatusText(int status);

// Limits of one connection.
struct Limits {
  size_t header_bytes = size_t{64} * 1024;  // request line and header fields together
  size_t body_bytes = size_t{1024} * 1024;
};

// One server connection without its socket: Receive takes the bytes read from the peer and
// appends to `out` the bytes to send, one complete response per complete request, in order.
// A malformed request gets a 400 (431 for an oversized head, 413 for an oversized body) and
// ends the connection. Not thread-safe; one connection is driven by one caller at a time.
class Connection {
 public:
  Connection(const Handler& handler, Limits limits = {});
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
