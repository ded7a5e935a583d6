/*
 * Runs FetchBlocklist through the real HTTP client against local test servers, pinning the request
 * on the wire and which replies give a body and which an error. Only a complete 200 body is
 * returned; any other status, a body cut short, a URL refused before sending, too many redirects,
 * a failed tunnel or no server at all gives an error, so a caller never sees a partial list.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "abuseipdb/abuseipdb.h"
#include "platform/testing/fake_env.h"
#include "platform/testing/http_client_testing.h"

namespace abuseipdb {
namespace {

using platform::testing::Gzip;
using platform::testing::kTunnelEstablished;
using platform::testing::ProxyEnvironment;
using platform::testing::Reply;
using platform::testing::TestServer;

// Sets only the base URL; FetchBlocklist appends the list path to it as text.
quarl::Config configFor(const std::string& base_url) {
  quarl::Config config;
  config.QuorvaneApi.BaseUrl = base_url;
  return config;
}

// The download through the real HTTP client.
platform::Result<std::string> fetch(const quarl::Config& config) {
  // A fake environment whose HTTP call is the real client, so the exchange really goes over the
  // network.
  platform::testing::FakeEnv env;
  env.http = platform::http::Do;
  return FetchBlocklist(config, env);
}

TEST(FetchBlocklistTest, Success) {
  TestServer server([](const std::string&) { return Reply("200 OK", "192.0.2.1,192.0.2.2"); });
  auto body = fetch(configFor(server.url()));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "192.0.2.1,192.0.2.2");
  // Only what the client adds by default: Host, its own User-Agent, Accept-Encoding gzip.
  std::string head = server.requests().at(0);
  EXPECT_TRUE(head.starts_with("GET /v2/ip-block-list/list-ips/ HTTP/1.1\r\n")) << head;
  std::vector<std::string> names;
  // Skips the request line, then collects each header name up to its colon; getline leaves the
  // '\r' of each CRLF, so the blank line ending the head reads as "\r".
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line) && line != "\r") names.push_back(line.substr(0, line.find(':')));
  // Exactly these three names in this order, so FetchBlocklist adds no header of its own.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Accept-Encoding"})) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: libcurl/"), std::string::npos);
  EXPECT_NE(head.find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos);
}

TEST(FetchBlocklistTest, BaseUrlIsTakenTextForText) {
  TestServer server([](const std::string&) { return Reply("200 OK", ""); });
  // A trailing slash in the base URL is kept, giving a doubled slash in the path: nothing is
  // normalised.
  auto body = fetch(configFor(server.url() + "/"));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "");  // an empty 200 body is no error
  EXPECT_TRUE(server.requests().at(0).starts_with("GET //v2/ip-block-list/list-ips/ HTTP/1.1"));
}

TEST(FetchBlocklistTest, GzipBodyIsDecoded) {
  std::string plain;
  // 5000 entries give a body of tens of kilobytes; the exact comparison shows the whole of it was
  // inflated.
  for (int i = 0; i < 5000; ++i) plain += "192.0.2." + std::to_string(i % 256) + ",";
  TestServer server([&](const std::string&) {
    return Reply("200 OK", Gzip(plain), "Content-Encoding: gzip\r\n");
  });
  auto body = fetch(configFor(server.url()));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, plain);
}

TEST(FetchBlocklistTest, StatusOtherThan200) {
  // 3 bytes of space and 509 'e' fill exactly the 512-byte excerpt read off 200, so the newline
  // and "rest-" part are never read; trimming then drops the leading space, leaving the 509
  // letters the first case expects.
  std::string long_body = "  \n" + std::string(509, 'e') + "\nrest-" + std::string(1500, 'r');
  struct Case {
    std::string status;
    std::string body;
    std::string want;
  } cases[] = {
      {"503 Service Unavailable", long_body,
       "fetching blocklist: unexpected status 503 Service Unavailable: " + std::string(509, 'e')},
      {"204 No Content", "", "fetching blocklist: unexpected status 204 No Content: "},
      {"404 Not Found", "\t not here \n  see\n",
       "fetching blocklist: unexpected status 404 Not Found: not here \n  see"},
      {"201 Created", "x", "fetching blocklist: unexpected status 201 Created: x"},
      {"302 Found", "moved", "fetching blocklist: unexpected status 302 Found: moved"},
      {"500 Broken Here", "", "fetching blocklist: unexpected status 500 Broken Here: "},
  };
  // Any status other than 200 fails, 201, 204 and a 302 without Location included; the excerpt is
  // trimmed only at its ends, so inner white space as in "not here \n  see" stays.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TestServer server([&](const std::string&) { return Reply(c.status, c.body); });
    auto body = fetch(configFor(server.url()));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), c.want);
  }
}

TEST(FetchBlocklistTest, BrokenBodyOf200IsAnError) {
  TestServer server([](const std::string&) {
    // Content-Length promises 1000 bytes but only 10 come before the close, so body_status fails
    // although the status is 200.
    return "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n192.0.2.1,";
  });
  auto body = fetch(configFor(server.url()));
  ASSERT_FALSE(body);
  // The client's error names the URL it fetched.
  EXPECT_NE(body.error().message().find(server.url()), std::string::npos) << body.error().message();
}

// A 200 whose body did not come whole is a failed read, never a shorter list: a gzip stream
// that stops before its end, a length that gives none, a head that never ended.
TEST(FetchBlocklistTest, BodyCutShortIsAnError) {
  std::string plain;
  for (int i = 0; i < 1000; ++i) {
    plain += (i ? "," : "") + std::string("198.51.") + std::to_string(i / 250) + "." +
             std::to_string(i % 250);
  }
  // Dropping 1000 bytes cuts into the compressed data, dropping 8 removes just the gzip trailer;
  // both must fail with the same error.
  const std::string gz = Gzip(plain);
  const std::string cut = "decode gzip body: unexpected end of stream";
  auto gzipped = [](const std::string& body) {
    return Reply("200 OK", body, "Content-Encoding: gzip\r\n");
  };
  struct Case {
    const char* name;
    std::string reply;
    std::string want;  // the error after `Get "URL": `
  } cases[] = {
      {"last 1000 bytes cut", gzipped(gz.substr(0, gz.size() - 1000)), cut},
      {"trailer cut", gzipped(gz.substr(0, gz.size() - 8)), cut},
      {"length past 64 bits",
       "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n192.0.2.1,192.0.2.2,19",
       "invalid Content-Length \"18446744073709551615\""},
      {"head cut", "HTTP/1.1 200 OK\r\nContent-Le",
       "connection closed before the end of the response head"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const std::string&) { return c.reply; });
    auto body = fetch(configFor(server.url()));
    // Printing the size shows how much of a cut body came through if one is ever returned.
    ASSERT_FALSE(body) << body->size();
    EXPECT_EQ(body.error().message(),
              "Get \"" + server.url() + "/v2/ip-block-list/list-ips/\": " + c.want);
  }

  // Members one after another make one body.
  TestServer server([&](const std::string&) { return gzipped(gz + Gzip(",192.0.2.1")); });
  // Two gzip members one after another are both inflated and joined into one body.
  auto body = fetch(configFor(server.url()));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, plain + ",192.0.2.1");
}

TEST(FetchBlocklistTest, Redirects) {
  // Nine redirects are followed; the tenth redirect response ends the request.
  for (int redirects : {9, 10}) {
    // With 9 redirects the tenth request gets the 200; with 10 the tenth response is itself a
    // redirect and fails, matching kMaxRedirects of 9.
    SCOPED_TRACE(redirects);
    // Counts the replies served; shared with the server's handler.
    std::atomic<int> served{0};
    TestServer server([&](const std::string&) {
      // The first `redirects` replies are 302 to /next, every later one a 200.
      if (served++ < redirects) return Reply("302 Found", "", "Location: /next\r\n");
      return Reply("200 OK", "192.0.2.1");
    });
    auto body = fetch(configFor(server.url()));
    EXPECT_EQ(body.has_value(), redirects == 9) << (body ? *body : body.error().message());
  }
}

TEST(FetchBlocklistTest, NoCookiesAcrossRedirects) {
  std::atomic<int> served{0};
  TestServer server([&](const std::string&) {
    // Only the first reply sets a cookie, alongside its redirect.
    if (served++ == 0) return Reply("302 Found", "", "Location: /next\r\nSet-Cookie: s=1\r\n");
    return Reply("200 OK", "192.0.2.1");
  });
  ASSERT_TRUE(fetch(configFor(server.url())));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].starts_with("GET /next HTTP/1.1\r\n")) << requests[1];
  // The request after the redirect carries no Cookie header, so no cookie is kept between
  // requests.
  EXPECT_EQ(requests[1].find("Cookie"), std::string::npos) << requests[1];
}

// The usual proxy variables apply: the request goes to the proxy with the whole URL.
TEST(FetchBlocklistTest, ProxyFromEnvironment) {
  // The proxy itself answers with the list, so a body means the request went to it.
  TestServer proxy([](const std::string&) { return Reply("200 OK", "192.0.2.1"); });
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // A .invalid host never resolves, so the proxy is the only way to a body; no_proxy and NO_PROXY
  // were cleared so the host is not excluded from it.
  auto body = fetch(configFor("http://api.example.invalid"));
  ::unsetenv("http_proxy");
  // http_proxy was cleared before this first ASSERT, so a failure cannot leave it set for later
  // tests.
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "192.0.2.1");
  // A request to a proxy carries the absolute URL in its request line.
  EXPECT_TRUE(proxy.requests().at(0).starts_with(
      "GET http://api.example.invalid/v2/ip-block-list/list-ips/ HTTP/1.1\r\n"))
      << proxy.requests().at(0);
}

// Through an https proxy, the proxy's answer to the tunnel request is not the list: each of
// these is the client's error, so the run writes nothing.
TEST(FetchBlocklistTest, FailedTunnelIsNoResponse) {
  // An established tunnel that closes or sends plain text where the https exchange should start,
  // and a refusal whose body looks like a list, must all fail.
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"established, then closed", kTunnelEstablished},
      {"established, then garbage", std::string(kTunnelEstablished) + "192.0.2.1,192.0.2.2"},
      {"refused", Reply("407 Proxy Authentication Required", "192.0.2.1")},
  };
  const std::string base = "https://api.example.invalid";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer proxy([&](const std::string&) { return c.answer; });
    ProxyEnvironment env(proxy.url());
    auto body = fetch(configFor(base));
    // *body is streamed only when the assertion fails, that is when a body came back.
    ASSERT_FALSE(body) << *body;
    EXPECT_TRUE(
        body.error().message().starts_with("Get \"" + base + "/v2/ip-block-list/list-ips/\": "))
        << body.error().message();
    // The client first asks the proxy for a tunnel to port 443 of the host.
    EXPECT_TRUE(proxy.requests().at(0).starts_with("CONNECT api.example.invalid:443 HTTP/1.1\r\n"));
  }
}

// A base URL must name http or https itself: none is guessed, and nothing is sent.
TEST(FetchBlocklistTest, BaseUrlWithoutSchemeIsRefused) {
  TestServer server([](const std::string&) { return Reply("200 OK", "192.0.2.1"); });
  // The test server's host:port with the scheme removed.
  const std::string host_port = server.url().substr(std::string("http://").size());
  // A bare host:port, the same with localhost as host, and an ftp URL; each must fail before any
  // request.
  for (const std::string& base :
       {host_port, "localhost:" + std::to_string(server.port()), "ftp://" + host_port}) {
    SCOPED_TRACE(base);
    auto body = fetch(configFor(base));
    ASSERT_FALSE(body) << *body;
    EXPECT_TRUE(
        body.error().message().starts_with("Get \"" + base + "/v2/ip-block-list/list-ips/\": "))
        << body.error().message();
  }
  // Nothing reached the server for any of the three.
  EXPECT_TRUE(server.requests().empty());
}

// A NUL would cut the URL short and a line break split the error line: refused, shown escaped.
TEST(FetchBlocklistTest, BaseUrlWithControlBytesIsRefused) {
  TestServer server([](const std::string&) { return Reply("200 OK", "192.0.2.1"); });
  // base is what the configuration holds; shown is how the error message must quote it.
  struct Case {
    std::string base;
    std::string shown;
  } cases[] = {
      {server.url() + std::string("\0/other", 7), server.url() + "\\x00/other"},
      {server.url() + "/a\nb", server.url() + "/a\\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    auto body = fetch(configFor(c.base));
    ASSERT_FALSE(body) << *body;
    EXPECT_EQ(body.error().message(), "Get \"" + c.shown +
                                          "/v2/ip-block-list/list-ips/\": invalid control "
                                          "character in URL");
  }
  // The refusal happens before any connection is made.
  EXPECT_TRUE(server.requests().empty());
}

TEST(FetchBlocklistTest, NoResponse) {
  // The server lives only in the inner scope, so its port is known and then has nothing listening
  // on it.
  int port;
  {
    TestServer server([](const std::string&) { return std::string(); });
    // The port is the text after the last colon of the URL.
    port = std::stoi(server.url().substr(server.url().rfind(':') + 1));
  }
  auto body = fetch(configFor("http://127.0.0.1:" + std::to_string(port)));
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().message().starts_with("Get \"http://127.0.0.1:"))
      << body.error().message();
  // A base URL that is no URL at all also fails.
  EXPECT_FALSE(fetch(configFor("::not a url")));
}

}  // namespace
}  // namespace abuseipdb
