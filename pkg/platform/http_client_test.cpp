/*
 * Runs Do against a local TestServer that answers each request with a canned reply and keeps the
 * raw requests it received. The tests check the status text, what goes on the wire, gzip decoding,
 * body limits, a broken body, failed exchanges, the redirect cap and where an Authorization header
 * goes. Each test builds its own server on a loopback address.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/http_client_testing.h"

namespace platform::http {
namespace {

using testing::Gzip;
using testing::Reply;
using testing::TestServer;

std::string url(const TestServer& s, const char* host = "127.0.0.1", const char* path = "/x") {
  return std::string("http://") + host + ":" + std::to_string(s.port()) + path;
}

// A server's own phrase is kept even when it is not the standard one ("404 Gone Fishing"). A bare
// "204" gets the standard phrase filled in.
TEST(HttpClientTest, StatusTextAndBody) {
  struct {
    std::string status_line;
    std::string want;
  } cases[] = {
      {"200 OK", "200 OK"},
      {"503 Service Unavailable", "503 Service Unavailable"},
      {"404 Gone Fishing", "404 Gone Fishing"},
      {"204", "204 No Content"},
  };
  for (const auto& c : cases) {
    TestServer server("127.0.0.1", [&](const std::string&) { return Reply(c.status_line, "hi"); });
    // Designated initializers must follow Request's member order, so url comes before timeout_ms.
    auto r = Do({.url = url(server), .timeout_ms = 5000});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status_text, c.want);
    EXPECT_TRUE(r->body_status);
  }
}

TEST(HttpClientTest, RequestCarriesOnlyWhatWasAsked) {
  TestServer server("127.0.0.1", [](const std::string&) { return Reply("200 OK", ""); });
  // 2 << 20 is 2097152 bytes, the Content-Length checked below. Even with a body this large, no
  // Expect header may be sent.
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
  // Neither Expect nor Accept may appear; only the headers asked for go out besides the client's
  // own.
  EXPECT_EQ(reqs[0].find("Expect:"), std::string::npos);
  EXPECT_EQ(reqs[0].find("Accept:"), std::string::npos);
  EXPECT_NE(reqs[1].find("GET /x HTTP/1.1\r\n"), std::string::npos);
  // With no User-Agent given, libcurl's default is sent.
  EXPECT_NE(reqs[1].find("User-Agent: libcurl/"), std::string::npos);
  EXPECT_NE(reqs[1].find("Accept-Encoding: gzip\r\n"), std::string::npos);
}

// The reply is gzip with a Content-Encoding header; with accept_gzip set, the caller gets the
// plain text back.
TEST(HttpClientTest, GzipBodyIsDecoded) {
  std::string plain = "192.0.2.1,192.0.2.2";
  std::string gz = Gzip(plain);
  TestServer server("127.0.0.1", [&](const std::string&) {
    return Reply("200 OK", gz, "Content-Encoding: gzip\r\n");
  });
  auto r = Do({.url = url(server), .timeout_ms = 5000, .accept_gzip = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, plain);
}

// The limit is chosen from the final status: for 503 only 512 of the 2000 bytes are kept. Stopping
// there is no error, so body_status stays OK.
TEST(HttpClientTest, BodyLimitByStatus) {
  std::string big(2000, 'e');
  TestServer server("127.0.0.1", [&](const std::string&) { return Reply("503 Busy", big); });
  auto r = Do({.url = url(server),
               .timeout_ms = 5000,
               .body_limit = [](long status) { return status == 200 ? SIZE_MAX : size_t{512}; }});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body.size(), 512u);
  EXPECT_TRUE(r->body_status);
}

// Content-Length promises 100 bytes but only ten arrive. The exchange still succeeds with the head
// and those ten bytes, and the failure goes into body_status.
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

// An empty reply means no head ever comes, so the 300 ms limit ends the exchange with kTimeout;
// the 3 s bound checks that the limit is kept. Port 1 is refused, and the bad scheme fails before
// any connection.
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
  // The lambda reads port by reference when a request arrives, so it may be set after
  // construction.
  server = std::make_unique<TestServer>("127.0.0.1", [&](const std::string&) {
    return Reply("302 Found", "", "Location: http://127.0.0.1:" + std::to_string(port) + "/again\r\n");
  });
  port = server->port();
  auto r = Do({.url = url(*server), .timeout_ms = 5000});
  ASSERT_FALSE(r);
  // The default max_redirects is 9: the first request plus nine redirects make ten requests, and
  // the redirect in the tenth reply is refused.
  EXPECT_EQ(server->requests().size(), 10u);  // nine redirects followed, the tenth refused
}

// A bearer token goes with redirects on the same host and never to another host.
TEST(HttpClientTest, AuthorizationStaysOnItsHost) {
  TestServer other("127.0.0.2", [](const std::string&) { return Reply("204 No Content", ""); });
  std::string target = url(other, "127.0.0.2", "/landing");
  TestServer origin("127.0.0.1", [&](const std::string& req) {
    // The first hop is a relative 307 on the same host, which keeps method and body. The request
    // to /same is then sent to the other host.
    if (req.starts_with("POST /start ")) return Reply("307 Temporary Redirect", "", "Location: /same\r\n");
    return Reply("307 Temporary Redirect", "", "Location: " + target + "\r\n");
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
  // On the same-host hop the Authorization header is still sent.
  EXPECT_NE(first[1].find("Authorization: Bearer s3cret"), std::string::npos);
  auto landed = other.requests();
  ASSERT_EQ(landed.size(), 1u);
  // The header must be missing on the other host, and the token must not appear anywhere in that
  // request.
  EXPECT_EQ(landed[0].find("Authorization"), std::string::npos) << landed[0];
  EXPECT_EQ(landed[0].find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace platform::http
