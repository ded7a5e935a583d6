/*
 * Tests the counter encoding and SendCounters against loopback TestServer peers that record each
 * raw request and reply with canned bytes, plus two whole Collector passes over a temporary state
 * database. FakeEnv wires in the real HTTP client and clock so requests really travel. One test
 * instead replaces env.http and env.now with lambdas to see the exact Request built. The cases
 * cover headers and body, the mapping of statuses, broken and large bodies, failed proxy tunnels,
 * cut-short heads, redirects that must drop the token, refusal before sending, and the ten-second
 * limit.
 */
#include "snagwell/delivery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>

#include "platform/testing/fake_env.h"
#include "platform/testing/http_client_testing.h"
#include "platform/time/rfc3339.h"
#include "quarl/config.h"
#include "quarl/testing/temp_state_database.h"
#include "snagwell/collector.h"
#include "snagwell/internal/delivery.h"
#include "snagwell/internal/state.h"

namespace snagwell {
namespace {

using platform::testing::kTunnelEstablished;
using platform::testing::ProxyEnvironment;
using platform::testing::Reply;
using platform::testing::TestServer;
// The real HTTP client, which the tests point at loopback peers, and the real clock; the log
// files lie in the temporary folder.
struct FakeEnv : platform::testing::FakeEnv {
  FakeEnv() {
    http = platform::http::Do;
    now = platform::time::NowLocal;
    root = std::filesystem::temp_directory_path().string();
  }
};

// The handler ignores the request and returns the same raw bytes every time; an empty string makes
// the peer hold the connection without replying, as NoAnswerWithinTenSeconds relies on.
std::function<std::string(const std::string&)> answer(const std::string& raw) {
  return [raw](const std::string&) { return raw; };
}

// Each search restarts one byte past the last hit, so overlapping matches count too; the tests use
// it to demand a header appears exactly once.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Two addresses whose text order differs from their numeric order, one of them negative, so both
// the key order and the sign show in the encoding.
Deltas counters() { return {{"9.0.0.1", -1}, {"10.0.0.2", 2}}; }

TEST(EncodeCountersTest, Document) {
  // 12:34:56.999 UTC, held with a local offset: sent as the UTC second, fraction dropped.
  platform::time::Time now = *platform::time::ParseRFC3339("2026-09-15T14:34:56.999+02:00");
  EXPECT_EQ(
      internal::encodeCounters(now, "node-1<&>", counters()),
      R"({"timestamp":"2026-09-15T12:34:56Z","host":"node-1\u003c\u0026\u003e","counters":{"10.0.0.2":2,"9.0.0.1":-1}})");
  // No counters still give an empty object, never a missing key.
  EXPECT_EQ(internal::encodeCounters(now, "h", {}),
            R"({"timestamp":"2026-09-15T12:34:56Z","host":"h","counters":{}})");
}

TEST(SendCountersTest, RequestHeadersAndBody) {
  FakeEnv env;
  TestServer peer("127.0.0.1", answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  ASSERT_TRUE(
      SendCounters(env, peer.url() + "/v1/scores/ingest?x=1", "s3cret", "node-1", counters()));
  ASSERT_TRUE(SendCounters(env, peer.url() + "/v1/scores/ingest", "", "node-1", counters()));
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string& r = reqs[0];
  EXPECT_TRUE(r.starts_with("POST /v1/scores/ingest?x=1 HTTP/1.1\r\n")) << r;
  EXPECT_EQ(count(r, "\r\nContent-Type: application/json\r\n"), 1u) << r;
  EXPECT_EQ(count(r, "\r\nUser-Agent: " + quarl::UserAgent() + "\r\n"), 1u) << r;
  EXPECT_EQ(count(r, "\r\nAuthorization: Bearer s3cret\r\n"), 1u) << r;
  // The body is everything after the blank line that ends the head, and Content-Length must equal
  // its size.
  const size_t body_size = r.size() - r.find("\r\n\r\n") - 4;
  EXPECT_EQ(count(r, "\r\nContent-Length: " + std::to_string(body_size) + "\r\n"), 1u) << r;
  // The stamp here comes from the real clock, so only its shape is matched;
  // StampAndExchangeComeFromTheEnv checks an exact value.
  std::regex body(
      R"(\r\n\r\n\{"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","host":"node-1","counters":\{"10.0.0.2":2,"9.0.0.1":-1\}\}$)");
  EXPECT_TRUE(std::regex_search(r, body)) << r;
  EXPECT_EQ(count(reqs[1], "Authorization"), 0u) << reqs[1];
}

// The stamp is the Env's clock, cut to the UTC second; the exchange is the Env's.
TEST(SendCountersTest, StampAndExchangeComeFromTheEnv) {
  FakeEnv env;
  env.now = [] { return *platform::time::ParseRFC3339("2026-09-15T14:34:56.999+02:00"); };
  std::vector<platform::http::Request> sent;
  // The lambda stands in for the client: it keeps a copy of each Request and answers 204 itself,
  // so the body can be compared byte for byte.
  env.http = [&](const platform::http::Request& r) -> platform::Result<platform::http::Response> {
    sent.push_back(r);
    platform::http::Response response;
    response.status = 204;
    response.status_text = "204 No Content";
    return response;
  };
  ASSERT_TRUE(SendCounters(env, "http://ingest.invalid/v1/scores/ingest", "", "h", counters()));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // 10000 ms is kTimeoutMs, the limit on the whole exchange.
  EXPECT_EQ(sent[0].timeout_ms, 10000);
  EXPECT_EQ(
      sent[0].body,
      R"({"timestamp":"2026-09-15T12:34:56Z","host":"h","counters":{"10.0.0.2":2,"9.0.0.1":-1}})");
}

TEST(SendCountersTest, Statuses) {
  struct Case {
    std::string reply;
    const char* error;  // nullptr: delivered
  } cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", nullptr},
      {"HTTP/1.1 299 Whatever\r\nContent-Length: 0\r\n\r\n", nullptr},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope",
       "snagwell: endpoint returned 404 Not Found"},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
       "snagwell: endpoint returned 500 Internal Server Error"},
      {"HTTP/1.1 503 Slow Down\r\nContent-Length: 0\r\n\r\n",
       "snagwell: endpoint returned 503 Slow Down"},
      {"HTTP/1.1 503\r\nContent-Length: 0\r\n\r\n",
       "snagwell: endpoint returned 503 Service Unavailable"},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\ncut",  // broken body:
                                                                                // ignored
       "snagwell: endpoint returned 500 Internal Server Error"},
  };
  // Each case gets a fresh env and peer; 299 is the top edge of success, and the last reply
  // promises 100 body bytes but sends 3 without changing the error for a failing status.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeEnv env;
    TestServer peer("127.0.0.1", answer(c.reply));
    auto s = SendCounters(env, peer.url(), "k", "h", counters());
    if (c.error == nullptr) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

// The body promises 100 bytes and sends 4: the call still succeeds, and the break-off shows only
// as a log line.
TEST(SendCountersTest, BrokenBodyOfASuccessIsLogged) {
  FakeEnv env;
  TestServer peer("127.0.0.1", answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart"));
  auto s = SendCounters(env, peer.url(), "k", "h", counters());
  std::string log = env.log();
  EXPECT_TRUE(s) << s.error().message();
  EXPECT_NE(log.find("snagwell: draining response body: "), std::string::npos) << log;
}

// A large body is read to its end and dropped as it arrives; the status alone decides.
TEST(SendCountersTest, LargeBodiesAreDiscarded) {
  // 16 << 20 is 16,777,216 bytes of body, sent under a success and under a failure status.
  const std::string big(16 << 20, 'z');
  struct Case {
    std::string status;
    const char* error;
  } cases[] = {
      {"200 OK", nullptr},
      {"502 Bad Gateway", "snagwell: endpoint returned 502 Bad Gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeEnv env;
    TestServer peer("127.0.0.1", [&](const std::string&) { return Reply(c.status, big); });
    auto s = SendCounters(env, peer.url(), "k", "h", counters());
    std::string log = env.log();
    if (c.error == nullptr) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
    // For 200, an empty log means draining hit no error; for 502, SendCounters logs nothing either
    // way.
    EXPECT_EQ(log, "");
  }
}

// Through an https proxy, the proxy's answer to the tunnel request is no delivery: each of
// these fails the call, and the pass keeps its deltas stored for the next one.
TEST(SendCountersTest, FailedTunnelIsNoDelivery) {
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"established, then closed", kTunnelEstablished},
      {"established, then garbage", std::string(kTunnelEstablished) + "HTTP/1.1 200 OK\r\n\r\n"},
      {"refused", Reply("407 Proxy Authentication Required", "")},
  };
  const std::string endpoint = "https://ingest.invalid/v1/scores/ingest";
  // Every case must fail with the client's "Post \"URL\": " form of error, never reach the
  // draining log line, and cost the proxy exactly one request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer proxy("127.0.0.1", [&](const std::string&) { return c.answer; });
    ProxyEnvironment proxy_env(proxy.url());
    FakeEnv env;
    auto s = SendCounters(env, endpoint, "k", "h", counters());
    std::string log = env.log();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("Post \"" + endpoint + "\": "))
        << s.error().message();
    EXPECT_EQ(log.find("draining"), std::string::npos) << log;
    EXPECT_EQ(proxy.requests().size(), 1u);
  }

  // A whole pass: the deltas stay stored as the buffer.
  quarl::testing::TempStateDatabase state;
  ASSERT_TRUE(state.status());
  quarl::SnagwellConfig cfg;
  cfg.LogPath = state.dir() + "/snagwell.log";
  cfg.Endpoint = endpoint;
  std::ofstream(cfg.LogPath)
      << R"({"msg":"challenge accepted","challenge":"a","x-forwarded-for":"192.0.2.7"})"
      << "\n";
  TestServer proxy("127.0.0.1", [](const std::string&) { return std::string(kTunnelEstablished); });
  ProxyEnvironment proxy_env(proxy.url());
  FakeEnv env;
  auto pass = NewCollector(env, *state.db(), cfg).Run("node-1", false);
  ASSERT_FALSE(pass);
  // The pass error wraps the send error and counts buffered deltas by address, not by their sum.
  EXPECT_TRUE(pass.error().message().starts_with(
      "send counters (1 deltas buffered for retry): Post \"" + endpoint + "\": "))
      << pass.error().message();
  auto stored = internal::loadState(*state.db());
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Buffer, (Deltas{{"192.0.2.7", 1}}));
}

// An answer that ends inside its head is no answer: the call fails, the pass keeps its deltas,
// and the next pass to a good endpoint delivers them.
TEST(SendCountersTest, HeadCutShortIsNoDelivery) {
  // Both replies end before the blank line that closes the head: one right after the status line,
  // one in the middle of a header name.
  for (const char* reply : {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nContent-Le"}) {
    SCOPED_TRACE(reply);
    TestServer cut("127.0.0.1", answer(reply));
    FakeEnv env;
    auto s = SendCounters(env, cut.url(), "k", "h", counters());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "Post \"" + cut.url() + "\": connection closed before the end of the response head");

    quarl::testing::TempStateDatabase state;
    ASSERT_TRUE(state.status());
    quarl::SnagwellConfig cfg;
    cfg.LogPath = state.dir() + "/snagwell.log";
    cfg.Endpoint = cut.url() + "/v1/scores/ingest";
    // Two different challenges accepted from one address sum to a delta of 2, yet the message
    // below still says "1 deltas", as the count is of addresses.
    std::ofstream(cfg.LogPath)
        << R"({"msg":"challenge accepted","challenge":"a","x-forwarded-for":"192.0.2.7"})"
        << "\n"
        << R"({"msg":"challenge accepted","challenge":"b","x-forwarded-for":"192.0.2.7"})"
        << "\n";
    auto pass = NewCollector(env, *state.db(), cfg).Run("node-1", false);
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error().message(),
              "send counters (1 deltas buffered for retry): Post \"" + cfg.Endpoint +
                  "\": connection closed before the end of the response head");
    auto stored = internal::loadState(*state.db());
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->Buffer, (Deltas{{"192.0.2.7", 2}}));

    // A later pass to a working endpoint must send the stored 2 in a single request and leave the
    // buffer empty.
    TestServer good("127.0.0.1", answer("HTTP/1.1 204 No Content\r\n\r\n"));
    cfg.Endpoint = good.url() + "/v1/scores/ingest";
    ASSERT_TRUE(NewCollector(env, *state.db(), cfg).Run("node-1", false));
    ASSERT_EQ(good.requests().size(), 1u);
    EXPECT_EQ(count(good.requests()[0], R"("counters":{"192.0.2.7":2})"), 1u) << good.requests()[0];
    stored = internal::loadState(*state.db());
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_TRUE(stored->Buffer.empty());
  }
}

TEST(SendCountersTest, TokenStaysOnTheHostItWasMeantFor) {
  FakeEnv env;
  TestServer other("127.0.0.2", answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  TestServer same_target("127.0.0.1", answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  for (const TestServer* target : {&other, &same_target}) {
    TestServer first("127.0.0.1", answer("HTTP/1.1 307 Temporary Redirect\r\nLocation: " +
                                         target->url() + "/next\r\nContent-Length: 0\r\n\r\n"));
    // A 307 keeps the method and body, so the moved request must still be a POST with the
    // counters.
    ASSERT_TRUE(SendCounters(env, first.url(), "s3cret", "h", counters()));
    EXPECT_EQ(count(first.requests().at(0), "Authorization: Bearer s3cret"), 1u);
  }
  auto moved = other.requests();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(moved[0].starts_with("POST /next ")) << moved[0];
  EXPECT_EQ(count(moved[0], "Authorization"), 0u) << moved[0];
  EXPECT_EQ(count(moved[0], "\"counters\""), 1u) << moved[0];
}

TEST(SendCountersTest, RefusedBeforeSending) {
  FakeEnv env;
  TestServer peer("127.0.0.1", answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  // CR LF in the key is refused before any connection, so the peer ends with no requests at all.
  auto bad_key = SendCounters(env, peer.url(), "k\r\nX-Injected: 1", "h", counters());
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().message(), "snagwell: invalid API key: it holds control characters");
  // An unparsable URL and an ftp scheme both fail as well, also without reaching the peer.
  EXPECT_FALSE(SendCounters(env, "not a url", "", "h", counters()));
  EXPECT_FALSE(SendCounters(env, "ftp://127.0.0.1/x", "", "h", counters()));
  EXPECT_TRUE(peer.requests().empty());
}

TEST(SendCountersTest, NoAnswerWithinTenSeconds) {
  FakeEnv env;
  TestServer peer("127.0.0.1", answer(""));  // holds the connection without answering
  auto start = std::chrono::steady_clock::now();
  auto s = SendCounters(env, peer.url(), "", "h", counters());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  // The failure must be of kind kTimeout, not just any connection error.
  EXPECT_TRUE(s.error().Is(platform::ErrorKind::kTimeout)) << s.error().message();
  // Ten seconds, give or take what a loaded machine adds; 15 s or more is another time-out.
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  EXPECT_LT(took, std::chrono::seconds(15));
}

}  // namespace
}  // namespace snagwell
