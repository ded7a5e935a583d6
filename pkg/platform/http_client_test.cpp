#include "platform/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::http {
namespace {

// A loopback HTTP server answering each request with what the handler returns. The handler
// gets the raw request head and may return "" to keep the connection open without answering
// (then it is closed when the server stops).
class TestServer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;

  TestServer(const char* address, Handler handler) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, address, &addr.sin_addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // Read the body too, so closing never resets a connection with unread data.
      size_t head_end = req.find("\r\n\r\n");
      size_t cl = req.find("Content-Length: ");
      if (head_end != std::string::npos && cl != std::string::npos && cl < head_end) {
        size_t want = head_end + 4 + std::stoul(req.substr(cl + 16));
        while (req.size() < want) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(req.substr(0, req.find("\r\n\r\n") + 4));
      }
      std::string resp = handler_(req);
      if (resp.empty()) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else {
        (void)!write(c, resp.data(), resp.size());
      }
      close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
};

std::string reply(const std::string& status_line, const std::string& body,
                  const std::string& extra = "") {
  return status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

std::string url(const TestServer& s, const char* host = "127.0.0.1", const char* path = "/x") {
  return std::string("http://") + host + ":" + std::to_string(s.port()) + path;
}

TEST(HttpClientTest, StatusTextAndBody) {
  struct {
    std::string status_line;
    std::string want;
  } cases[] = {
      {"HTTP/1.1 200 OK", "200 OK"},
      {"HTTP/1.1 503 Service Unavailable", "503 Service Unavailable"},
      {"HTTP/1.1 404 Gone Fishing", "404 Gone Fishing"},
      {"HTTP/1.1 204", "204 No Content"},
  };
  for (const auto& c : cases) {
    TestServer server("127.0.0.1", [&](const std::string&) { return reply(c.status_line, "hi"); });
    auto r = Do({.url = url(server), .timeout_ms = 5000});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status_text, c.want);
    EXPECT_TRUE(r->body_status);
  }
}

TEST(HttpClientTest, RequestCarriesOnlyWhatWasAsked) {
  TestServer server("127.0.0.1", [](const std::string&) { return reply("HTTP/1.1 200 OK", ""); });
  ASSERT_TRUE(Do({.method = "POST",
                  .url = url(server),
                  .headers = {"Content-Type: application/json", "User-Agent: Test/1"},
                  .body = std::string(2 << 20, 'x'),
                  .timeout_ms = 5000}));
  ASSERT_TRUE(Do({.url = url(server), .timeout_ms = 5000, .accept_gzip = true}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].find("POST /x HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("Content-Length: 2097152\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("User-Agent: Test/1\r\n"), std::string::npos);
  EXPECT_EQ(reqs[0].find("Expect:"), std::string::npos);
  EXPECT_EQ(reqs[0].find("Accept:"), std::string::npos);
  EXPECT_NE(reqs[1].find("GET /x HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(reqs[1].find("User-Agent: libcurl/"), std::string::npos);
  EXPECT_NE(reqs[1].find("Accept-Encoding: gzip\r\n"), std::string::npos);
}

TEST(HttpClientTest, GzipBodyIsDecoded) {
  std::string plain = "192.0.2.1,192.0.2.2";
  std::string gz(256, '\0');
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(plain.data());
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(gz.data());
  zs.avail_out = static_cast<uInt>(gz.size());
  deflate(&zs, Z_FINISH);
  gz.resize(zs.total_out);
  deflateEnd(&zs);
  TestServer server("127.0.0.1", [&](const std::string&) {
    return reply("HTTP/1.1 200 OK", gz, "Content-Encoding: gzip\r\n");
  });
  auto r = Do({.url = url(server), .timeout_ms = 5000, .accept_gzip = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, plain);
}

TEST(HttpClientTest, BodyLimitByStatus) {
  std::string big(2000, 'e');
  TestServer server("127.0.0.1", [&](const std::string&) { return reply("HTTP/1.1 503 Busy", big); });
  auto r = Do({.url = url(server),
               .timeout_ms = 5000,
               .body_limit = [](long status) { return status == 200 ? SIZE_MAX : size_t{512}; }});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body.size(), 512u);
  EXPECT_TRUE(r->body_status);
}

TEST(HttpClientTest, BrokenBodyAfterHead) {
  TestServer server("127.0.0.1", [](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..");
  });
  auto r = Do({.url = url(server), .timeout_ms = 5000});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "only ten..");
  EXPECT_FALSE(r->body_status);
}

TEST(HttpClientTest, NoResponse) {
  TestServer silent("127.0.0.1", [](const std::string&) { return std::string(); });
  auto start = std::chrono::steady_clock::now();
  auto r = Do({.url = url(silent), .timeout_ms = 300});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout));
  EXPECT_TRUE(r.error().message().starts_with("Get \"" + url(silent) + "\": ")) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  auto refused = Do({.url = "http://127.0.0.1:1/", .timeout_ms = 2000});
  ASSERT_FALSE(refused);
  auto malformed = Do({.url = "ht!tp://nowhere", .timeout_ms = 2000});
  ASSERT_FALSE(malformed);
}

TEST(HttpClientTest, RedirectLimit) {
  std::unique_ptr<TestServer> server;
  int port = 0;
  server = std::make_unique<TestServer>("127.0.0.1", [&](const std::string&) {
    return reply("HTTP/1.1 302 Found", "", "Location: http://127.0.0.1:" + std::to_string(port) + "/again\r\n");
  });
  port = server->port();
  auto r = Do({.url = url(*server), .timeout_ms = 5000});
  ASSERT_FALSE(r);
  EXPECT_EQ(server->requests().size(), 10u);  // nine redirects followed, the tenth refused
}

// A bearer token goes with redirects on the same host and never to another host.
TEST(HttpClientTest, AuthorizationStaysOnItsHost) {
  TestServer other("127.0.0.2", [](const std::string&) { return reply("HTTP/1.1 204 No Content", ""); });
  std::string target = url(other, "127.0.0.2", "/landing");
  TestServer origin("127.0.0.1", [&](const std::string& req) {
    if (req.starts_with("POST /start ")) return reply("HTTP/1.1 307 Temporary Redirect", "", "Location: /same\r\n");
    return reply("HTTP/1.1 307 Temporary Redirect", "", "Location: " + target + "\r\n");
  });
  auto r = Do({.method = "POST",
               .url = url(origin, "127.0.0.1", "/start"),
               .headers = {"Authorization: Bearer s3cret"},
               .body = "{}",
               .timeout_ms = 5000});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status_text, "204 No Content");
  auto first = origin.requests();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[1].find("Authorization: Bearer s3cret"), std::string::npos);
  auto landed = other.requests();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].find("Authorization"), std::string::npos) << landed[0];
  EXPECT_EQ(landed[0].find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace platform::http
