#include "platform/http/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::http {
namespace {

using namespace std::chrono_literals;

// A loopback port that was free a moment ago.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// A client socket with a ten-second receive time-out, so that a test fails rather than hangs.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 500; ++i) {
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return;
      std::this_thread::sleep_for(10ms);  // the server may not listen yet
    }
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(std::string_view bytes) const { (void)::send(fd_, bytes.data(), bytes.size(), 0); }
  // The next response, head and body (of its Content-Length), or "" on time-out or close.
  std::string ReadResponse() const {
    std::string got;
    char c;
    while (!got.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) got.push_back(c);
    if (!got.ends_with("\r\n\r\n")) return "";
    size_t at = got.find("Content-Length: ");
    size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
    for (size_t i = 0; i < length; ++i) {
      if (::recv(fd_, &c, 1, 0) != 1) return "";
      got.push_back(c);
    }
    return got;
  }

 private:
  int fd_;
};

// A handler whose "/block" requests wait until Release, counting those that wait.
class Blocking {
 public:
  Handler handler() {
    return [this](ResponseWriter& w, const ServerRequest& r) {
      if (r.path == "/block") {
        std::unique_lock lock(mu_);
        ++blocked_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
        ++returned_;
        cv_.notify_all();
      }
      (void)w.Write("ok");
    };
  }
  bool AwaitBlocked(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return blocked_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool AwaitReturned(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return returned_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int blocked_ = 0;   // guarded by mu_
  int returned_ = 0;  // "/block" requests released; guarded by mu_
  bool released_ = false;
};

// This process's listening socket on `port`, or -1.
int listeningSocket(int port) {
  DIR* dir = ::opendir("/proc/self/fd");
  int found = -1;
  // cppcheck-suppress readdirCalled ; safe on a stream of our own (readdir_r is deprecated)
  while (dirent* e = dir ? ::readdir(dir) : nullptr) {
    int fd = static_cast<int>(std::strtol(e->d_name, nullptr, 10));
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port) {
      found = fd;
    }
  }
  if (dir) ::closedir(dir);
  return found;
}

TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string in, host, port, error;
  } cases[] = {
      {"localhost:19900", "localhost", "19900", ""},
      {":80", "", "80", ""},
      {"[::1]:80", "::1", "80", ""},
      {"localhost", "", "", "listen tcp: address localhost: missing port in address"},
      {"::1:80", "", "", "listen tcp: address ::1:80: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ListenAndServeTest, ReportsListenFailures) {
  struct Case {
    std::string address, error;
  } cases[] = {
      {"localhost:70000", "listen tcp: address 70000: invalid port"},
      {"localhost:-1", "listen tcp: address -1: invalid port"},
      {"no-such-host.invalid:8080", "listen tcp: lookup no-such-host.invalid: "},
  };
  for (const auto& c : cases) {
    auto s = ListenAndServe(
        c.address, [](ResponseWriter&, const ServerRequest&) {}, 1);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with(c.error)) << s.error().message();
  }
}

// Hundreds of handlers blocked at once hold only their own connections: a request on a new
// connection and one on a connection kept alive are still answered. Every wait is bounded only
// against a hang; the end-to-end tests time the answer.
TEST(ListenAndServeTest, BlockedHandlersHoldOnlyTheirConnections) {
  constexpr int kBlocked = 500;
  Blocking blocking;
  Handler handler = blocking.handler();
  int port = freePort();
  std::string address = "127.0.0.1:" + std::to_string(port);
  std::thread server([&] { (void)ListenAndServe(address, handler, 2); });
  server.detach();  // it serves until the test binary ends

  Client kept(port);
  kept.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(kept.ReadResponse().starts_with("HTTP/1.1 200 OK\r\n"));
  std::vector<std::unique_ptr<Client>> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(std::make_unique<Client>(port));
    blocked.back()->Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  // Right behind them, before they have all blocked, as a scraper's next request comes.
  kept.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(kept.ReadResponse().starts_with("HTTP/1.1 200 OK\r\n"));
  Client fresh(port);
  fresh.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(fresh.ReadResponse().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(blocking.AwaitBlocked(kBlocked));
  blocking.Release();
  for (auto& c : blocked) EXPECT_TRUE(c->ReadResponse().starts_with("HTTP/1.1 200 OK\r\n"));
}

// When accepting fails, serving ends at once with the accept error, though a handler is blocked.
TEST(ListenAndServeTest, AcceptFailureEndsServingWhileAHandlerBlocks) {
  // The handler outlives serving, and this test: its thread comes back after the test ends.
  static auto& blocking = *new Blocking;
  static const auto& handler = *new Handler(blocking.handler());
  int port = freePort();
  std::string address = "127.0.0.1:" + std::to_string(port);
  auto served = std::async(std::launch::async, [&] { return ListenAndServe(address, handler, 2); });
  Client stuck(port);
  stuck.Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(blocking.AwaitBlocked(1));
  int listener = listeningSocket(port);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);  // accept now fails with EINVAL
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready) << "serving waited for the handler";
  auto s = served.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "accept tcp " + address + ": Invalid argument");
  blocking.Release();  // the handler returns into what serving left for it
  EXPECT_TRUE(blocking.AwaitReturned(1));
}

}  // namespace
}  // namespace platform::http
