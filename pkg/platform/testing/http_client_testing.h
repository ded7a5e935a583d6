// For tests of HTTP clients: a loopback server that records every request and answers with
// the raw bytes a test gives, and helpers to build such answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::testing {

// Answers one connection at a time: reads a whole request (the head, then a body of its
// Content-Length), records it, sends what `respond` returns for it and closes the connection.
// An empty answer sends nothing and holds the connection until the client gives up or the
// server stops (a peer that stalls); with `hold_after_answer` the connection is held so after
// the answer too (a proxy that opens a tunnel and then says nothing).
class TestServer {
 public:
  using Responder = std::function<std::string(const std::string& request)>;

  explicit TestServer(Responder respond) : TestServer("127.0.0.1", std::move(respond)) {}
  TestServer(const char* address, Responder respond, bool hold_after_answer = false)
      : respond_(std::move(respond)), hold_after_answer_(hold_after_answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    bound_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    url_ = std::string("http://") + address + ":" + std::to_string(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool bound() const { return bound_; }
  int port() const { return port_; }
  const std::string& url() const { return url_; }  // "http://ADDRESS:PORT"
  // Every request received so far, head and body, in arrival order.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      // cppcheck-suppress nullPointer ; accept4 takes null for an address it need not return
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request = readRequest(c);
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request);
      }
      std::string out = respond_(request);
      if (out.empty()) {
        holdUntilClosed(c);
      }
      for (size_t done = 0; done < out.size();) {
        ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      if (hold_after_answer_ && !out.empty()) holdUntilClosed(c);
      ::close(c);
    }
  }

  // The head, then as many body bytes as its Content-Length names (read fully, so closing
  // never resets a connection with unread data).
  static std::string readRequest(int c) {
    std::string req;
    char buf[4096];
    size_t need = std::string::npos;
    while (need == std::string::npos || req.size() < need) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      size_t head = req.find("\r\n\r\n");
      if (need == std::string::npos && head != std::string::npos) {
        need = head + 4 + contentLength(req.substr(0, head + 2));
      }
    }
    return req;
  }

  static size_t contentLength(std::string head) {
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    at += 17;
    while (at < head.size() && head[at] == ' ') ++at;
    size_t n = 0;
    while (at < head.size() && std::isdigit(static_cast<unsigned char>(head[at]))) {
      n = n * 10 + static_cast<size_t>(head[at++] - '0');
    }
    return n;
  }

  void holdUntilClosed(int c) {
    char b;
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::recv(c, &b, 1, 0) <= 0) return;
    }
  }

  Responder respond_;
  bool hold_after_answer_ = false;
  int fd_ = -1;
  int port_ = 0;
  bool bound_ = false;
  std::string url_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::thread thread_;                 // last: starts once the rest is set
};

// "HTTP/1.1 STATUS" with the body's Content-Length, Connection: close, the extra header lines
// (each ending in "\r\n") and the body.
inline std::string Reply(const std::string& status, const std::string& body,
                         const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// A proxy's answer that opens the tunnel a CONNECT request asks for.
inline constexpr const char* kTunnelEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

// Points https_proxy at `proxy_url` and clears the other proxy variables for the guard's
// life, then restores what was there.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy_url) {
    for (const char* name : kNames) {
      const char* old = ::getenv(name);
      saved_.push_back(old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("https_proxy", proxy_url.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
  std::vector<std::optional<std::string>> saved_;
};

// The data gzip-compressed.
inline std::string Gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace platform::testing
