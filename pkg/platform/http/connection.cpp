// Connection parses with Beast's incremental parser over a byte buffer of its own, calls the
// handler for each complete request with a writer that buffers the whole response, and
// serialises that response with the head fields the server owns (Date, Content-Length,
// Connection). Each response remembers where it ends in the output, so a failed send can be
// traced back to the first response that did not go out whole.
#include "platform/http/connection.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <ctime>
#include <optional>
#include <utility>

#include "platform/base/strings.h"
#include "platform/http/http_status.h"

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; nullopt for a malformed escape. "+" stays "+".
std::optional<std::string> decodePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Splits the request target into the decoded path and the raw query. Origin form ("/p?q"),
// absolute form ("http://host/p") and "*" are accepted.
bool parseTarget(std::string_view target, ServerRequest& req) {
  if (target == "*") {
    req.path = "*";
    return true;
  }
  if (!target.starts_with('/')) {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  auto path = decodePath(raw_path);
  if (!path) return false;
  req.path = std::move(*path);
  return true;
}

// "Date" header text for now, cached for the current second.
const std::string& dateText() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_second = now;
  }
  return cached;
}

// A field value that cannot break the head: line breaks become blanks.
void appendFieldValue(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

class BufferedWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void WriteHeader(int status) override {
    if (!status_) status_ = status;
  }
  Status Write(std::string_view data) override {
    if (!status_) status_ = 200;
    body_.append(data);
    return {};
  }
  void OnWriteError(std::function<void(const Error&)> failed) override {
    write_error_ = std::move(failed);
  }
  int status() const { return status_ ? status_ : 200; }
  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  std::function<void(const Error&)>& write_error() { return write_error_; }

 private:
  int status_ = 0;
  Headers headers_;
  std::string body_;
  std::function<void(const Error&)> write_error_;
};

void serialize(int version, int status, const Headers& headers, std::string_view body,
               bool send_body, bool keep_alive, std::string& out) {
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  std::string_view text = StatusPhrase(status);
  out += text.empty() ? "status code " + std::to_string(status) : std::string(text);
  out += "\r\n";
  for (const auto& [name, value] : headers.fields()) {
    if (EqualFoldAscii(name, "Content-Length") || EqualFoldAscii(name, "Connection") ||
        EqualFoldAscii(name, "Transfer-Encoding") || EqualFoldAscii(name, "Date")) {
      continue;  // the server sets these itself
    }
    out += name;
    out += ": ";
    appendFieldValue(out, value);
    out += "\r\n";
  }
  if (!headers.Has("Content-Type") && !body.empty()) {
    out += "Content-Type: text/plain; charset=utf-8\r\n";
  }
  out += "Date: ";
  out += dateText();
  out += "\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n";
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (send_body) out += body;
}

}  // namespace

struct Connection::Parser {
  bhttp::request_parser<bhttp::string_body> p;
  bool head_checked = false;
  bool expects_continue = false;  // the client waits for "100 Continue" before the body
};

namespace {

// Whether the head frames its request unambiguously (RFC 9112 sections 3.2 and 6): HTTP/1.1
// needs exactly one Host line, HTTP/1.0 at most one; a Transfer-Encoding must end in chunked,
// name it once, come without a Content-Length, and not in HTTP/1.0, whose framing it cannot
// carry. Anything else can make a proxy in front see other request boundaries than ours.
bool framedSoundly(const bhttp::request_parser<bhttp::string_body>::value_type& head) {
  size_t hosts = 0;
  bool has_length = false;
  std::string codings;
  for (const auto& field : head) {
    if (field.name() == bhttp::field::host) ++hosts;
    if (field.name() == bhttp::field::content_length) has_length = true;
    if (field.name() == bhttp::field::transfer_encoding) {
      if (!codings.empty()) codings += ',';
      codings.append(field.value().data(), field.value().size());
    }
  }
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return false;
  if (codings.empty()) {
    // A Transfer-Encoding line without a coding names nothing to frame by.
    return head.find(bhttp::field::transfer_encoding) == head.end();
  }
  if (head.version() < 11 || has_length) return false;
  std::string_view rest = codings;
  bool last_chunked = false;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // A coding may carry parameters: its name ends at ';'.
    item = TrimSpaceAscii(item.substr(0, item.find(';')));
    if (item.empty()) continue;
    if (last_chunked) return false;  // chunked is applied once and last
    last_chunked = EqualFoldAscii(item, "chunked");
  }
  return last_chunked;
}

bool expectsContinue(const bhttp::request_parser<bhttp::string_body>::value_type& head) {
  if (head.version() < 11) return false;  // an HTTP/1.0 client does not wait for it
  auto it = head.find(bhttp::field::expect);
  return it != head.end() &&
         EqualFoldAscii(TrimSpaceAscii(std::string_view(it->value())), "100-continue");
}

}  // namespace

Connection::Connection(const Handler& handler, Limits limits)
    : handler_(handler), limits_(limits) {}
Connection::~Connection() = default;

void Connection::fail(int status, std::string& out) {
  Headers h;
  h.Set("Content-Type", "text/plain; charset=utf-8");
  std::string body = std::to_string(status) + " " + std::string(StatusPhrase(status));
  serialize(11, status, h, body, true, false, out);
  closing_ = true;
}

void Connection::respond(const ServerRequest& request, bool keep_alive, std::string& out) {
  BufferedWriter w;
  handler_(w, request);
  bool head = request.method == "HEAD";
  serialize(request.version, w.status(), w.headers(), w.body(), !head, keep_alive, out);
  write_error_callbacks_.push_back({out.size(), std::move(w.write_error())});
  if (!keep_alive) closing_ = true;
}

void Connection::SendFailed(size_t sent, const Error& error) {
  // The responses after the one cut off count as never answered, as on a connection whose
  // requests are read only after the previous response went out.
  auto cut = std::find_if(write_error_callbacks_.begin(), write_error_callbacks_.end(),
                          [sent](const WriteErrorCallback& c) { return c.end > sent; });
  std::function<void(const Error&)> failed;
  if (cut != write_error_callbacks_.end()) failed = std::move(cut->failed);
  write_error_callbacks_.clear();
  if (failed) failed(error);
}

// A client that sent "Expect: 100-continue" waits for this before it sends the body.
void Connection::continueIfAwaited(std::string& out) {
  if (!parser_ || !parser_->p.is_header_done() || !parser_->expects_continue) return;
  out += "HTTP/1.1 100 Continue\r\n\r\n";
  parser_->expects_continue = false;
}

void Connection::Feed(std::string_view data) {
  if (!closing_) buffer_.append(data);
}

bool Connection::Next(std::string& out) {
  write_error_callbacks_.clear();
  return next(out);
}

void Connection::Answer(std::string& out) {
  if (!ready_) return;
  ready_ = false;
  ServerRequest request = std::move(ready_request_);
  ready_request_ = ServerRequest();
  respond(request, ready_keep_alive_, out);
}

void Connection::Receive(std::string_view data, std::string& out) {
  write_error_callbacks_.clear();
  Feed(data);
  while (next(out)) Answer(out);
}

bool Connection::next(std::string& out) {
  if (ready_) return true;
  size_t pos = 0;
  while (!closing_ && pos < buffer_.size()) {
    if (!parser_) {
      // Empty lines before a request line are ignored (RFC 9112 section 2.2); a lone CR at
      // the end may be the start of one.
      if (buffer_.compare(pos, 2, "\r\n") == 0) {
        pos += 2;
        continue;
      }
      if (buffer_[pos] == '\n') {
        ++pos;
        continue;
      }
      if (buffer_.size() - pos == 1 && buffer_[pos] == '\r') break;
      parser_ = std::make_unique<Parser>();
      parser_->p.header_limit(static_cast<uint32_t>(limits_.header_bytes));
      parser_->p.body_limit(limits_.body_bytes);
      // Stop after the head, so that its framing is checked before any body byte is taken.
      parser_->p.eager(false);
    }
    beast::error_code ec;
    size_t n = parser_->p.put(boost::asio::buffer(buffer_.data() + pos, buffer_.size() - pos), ec);
    pos += n;
    if (!ec && parser_->p.is_header_done() && !parser_->head_checked) {
      parser_->head_checked = true;
      if (!framedSoundly(parser_->p.get())) {
        fail(400, out);
        break;
      }
      parser_->expects_continue = expectsContinue(parser_->p.get());
      parser_->p.eager(true);
    }
    if (ec == bhttp::error::need_more) {
      // Beast takes a head only whole; the limit on a head still arriving is ours.
      if (!parser_->p.is_header_done() && buffer_.size() - pos > limits_.header_bytes) {
        fail(431, out);
      }
      break;
    }
    if (ec == bhttp::error::header_limit) {
      fail(431, out);
      break;
    }
    if (ec == bhttp::error::body_limit) {
      fail(413, out);
      break;
    }
    if (ec) {
      fail(400, out);
      break;
    }
    if (!parser_->p.is_done()) {
      if (n == 0) break;
      continue;
    }
    auto msg = parser_->p.release();
    parser_.reset();
    ServerRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version() == 10 ? 10 : 11;
    for (const auto& field : msg) {
      req.header.Add(std::string_view(field.name_string()), std::string_view(field.value()));
    }
    req.body = std::move(msg.body());
    if (!parseTarget(req.target, req)) {
      fail(400, out);
      break;
    }
    ready_request_ = std::move(req);
    ready_keep_alive_ = msg.keep_alive();
    ready_ = true;
    break;
  }
  buffer_.erase(0, pos);
  if (closing_) {
    buffer_.clear();
  } else if (!ready_) {
    continueIfAwaited(out);
  }
  return ready_;
}

}  // namespace platform::http
