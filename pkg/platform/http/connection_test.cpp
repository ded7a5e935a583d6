#include "platform/http/connection.h"

#include <gtest/gtest.h>

#include <regex>

namespace platform::http {
namespace {

using namespace std::string_literals;

// Drops the Date header so responses compare whole.
std::string withoutDate(const std::string& s) {
  return std::regex_replace(s, std::regex("Date: [^\r]*\r\n"), "");
}

class ConnectionTest : public ::testing::Test {
 protected:
  // Echoes method, path, query and one header; HEAD gets the same body as GET.
  Handler echo = [this](ResponseWriter& w, const ServerRequest& r) {
    ++calls;
    std::string test(r.header.Get("X-Test"));
    (void)w.Write(r.method + " " + r.path + " ?" + r.raw_query + (test.empty() ? "" : " " + test) +
                  (r.body.empty() ? "" : " body=" + r.body));
  };
  int calls = 0;

  std::string feed(Connection& c, std::string_view bytes) {
    std::string out;
    c.Receive(bytes, out);
    return withoutDate(out);
  }
};

TEST_F(ConnectionTest, AnswersRequestsInOrder) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
    bool closing;
  } cases[] = {
      {"keep-alive by default", "GET /a%20b?x=%41 HTTP/1.1\r\nHost: h\r\nX-Test: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 17\r\n\r\n"
       "GET /a b ?x=%41 t",
       false},
      {"HEAD has the length and no body", "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 8\r\n\r\n",
       false},
      {"Connection: close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 7\r\n"
       "Connection: close\r\n\r\nGET / ?",
       true},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 7\r\n"
       "Connection: close\r\n\r\nGET / ?",
       true},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 7\r\n"
       "Connection: keep-alive\r\n\r\nGET / ?",
       false},
      {"absolute form", "GET http://h:1/p?q HTTP/1.1\r\nHost: h:1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n\r\n"
       "GET /p ?q",
       false},
      {"garbage", "\x16\x03\x01\x02\x00 hello\r\n\r\n"s,
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
       "15\r\n"
       "Connection: close\r\n\r\n400 Bad Request",
       true},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
       "15\r\n"
       "Connection: close\r\n\r\n400 Bad Request",
       true},
      {"relative target", "GET metrics HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
       "15\r\n"
       "Connection: close\r\n\r\n400 Bad Request",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Connection conn(echo);
    EXPECT_EQ(feed(conn, c.in), c.out);
    EXPECT_EQ(conn.closing(), c.closing);
  }
}

TEST_F(ConnectionTest, PipelinedAndSplitRequests) {
  Connection conn(echo);
  std::string two = "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\nGET /3 HT";
  std::string out = feed(conn, two);
  EXPECT_EQ(calls, 2);
  EXPECT_NE(out.find("GET /1 ?"), std::string::npos);
  EXPECT_LT(out.find("GET /1 ?"), out.find("GET /2 ?"));
  // The rest of the third arrives byte by byte.
  std::string rest = "TP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc";
  std::string got;
  for (char c : rest) got += feed(conn, std::string_view(&c, 1));
  EXPECT_EQ(calls, 3);
  EXPECT_NE(got.find("GET /3 ?"), std::string::npos);
  EXPECT_FALSE(conn.closing());
}

// Framing that a proxy in front could read otherwise than we do is refused with a 400 that
// closes the connection, so that what follows the head is never run as a request of its own.
TEST_F(ConnectionTest, AmbiguousFramingIsRefused) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* what;
    std::string head;
  } cases[] = {
      {"last coding not chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n"},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n"},
      {"identity", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n"},
      {"not chunked, with a length",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n"},
      {"chunked, with a length",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n"},
      {"chunked twice, over two lines",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n"},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n"},
      {"empty coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: \r\n"},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n"},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n"},
      {"two Host lines in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    calls = 0;
    Connection conn(echo);
    std::string out = feed(conn, c.head + "\r\n0\r\n\r\n" + smuggled);
    EXPECT_EQ(out,
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request");
    EXPECT_TRUE(conn.closing());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(feed(conn, smuggled), "");
  }

  // The sound forms still frame as before.
  struct Good {
    const char* what;
    std::string in, body;
  } good[] = {
      {"chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "GET / ?"},
      {"chunked in any case, after blanks",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:  Chunked \r\n\r\n1\r\nz\r\n0\r\n\r\n",
       "POST / ? body=z"},
      {"a length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nok", "POST / ? body=ok"},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", "GET / ?"},
      {"empty lines before the request line", "\r\n\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET / ?"},
  };
  good[0].body = "POST / ? body=abc";
  for (const auto& g : good) {
    SCOPED_TRACE(g.what);
    Connection conn(echo);
    std::string out = feed(conn, g.in);
    EXPECT_TRUE(out.starts_with("HTTP/1.")) << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\n" + g.body)) << out;
  }
}

// A lone CR may begin the empty line before a request; it waits for the rest.
TEST_F(ConnectionTest, EmptyLinesArriveInPieces) {
  Connection conn(echo);
  for (std::string_view piece : {"\r", "\n\r", "\n", "GET / HTTP/1.1\r\nHost: h\r\n\r\n"}) {
    std::string out = feed(conn, piece);
    if (piece.starts_with("GET")) {
      EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
    } else {
      EXPECT_EQ(out, "") << piece;
    }
  }
  EXPECT_FALSE(conn.closing());
}

// "Expect: 100-continue" gets the interim answer once the head is in and the body is not; a
// body already sent, or an HTTP/1.0 client, gets none.
TEST_F(ConnectionTest, ContinueBeforeTheBody) {
  const std::string head =
      "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 4\r\n\r\n";
  {
    Connection conn(echo);
    EXPECT_EQ(feed(conn, head), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(feed(conn, "ab"), "");  // once only
    std::string out = feed(conn, "cd");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
    EXPECT_TRUE(out.ends_with("POST / ? body=abcd")) << out;
  }
  {
    Connection conn(echo);
    std::string out = feed(conn, head + "abcd");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  }
  {
    Connection conn(echo);
    EXPECT_EQ(feed(conn, "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"),
              "");
  }
}

// Next makes one request ready without running the handler, and the next one only after
// Answer: a server decides when each is handled and sends each response on its own.
TEST_F(ConnectionTest, OneRequestAtATime) {
  Connection conn(echo);
  conn.Feed("GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\nGET /3");
  std::string out;
  ASSERT_TRUE(conn.Next(out));
  ASSERT_TRUE(conn.Next(out));  // still the first, not yet answered
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(out, "");
  conn.Answer(out);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(out.ends_with("GET /1 ?")) << out;
  out.clear();
  ASSERT_TRUE(conn.Next(out));
  conn.Answer(out);
  EXPECT_TRUE(out.ends_with("GET /2 ?")) << out;
  out.clear();
  EXPECT_FALSE(conn.Next(out));
  conn.Answer(out);  // nothing ready: no call
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(out, "");
}

TEST_F(ConnectionTest, OversizedRequestsAreRefused) {
  {
    Connection conn(echo, Limits{1024, 16});
    std::string huge = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n";
    EXPECT_TRUE(feed(conn, huge).starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
    EXPECT_TRUE(conn.closing());
  }
  {
    // A head that never ends is cut off once it passes the limit.
    Connection conn(echo, Limits{1024, 16});
    std::string out;
    out = feed(conn, "GET / HTTP/1.1\r\n");
    for (int i = 0; i < 100 && out.empty(); ++i) out = feed(conn, "X-Header: 0123456789\r\n");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 431")) << out;
  }
  {
    Connection conn(echo, Limits{1024, 16});
    EXPECT_TRUE(feed(conn, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n")
                    .starts_with("HTTP/1.1 413 Request Entity Too Large\r\n"));
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(ConnectionTest, HeaderValuesCannotBreakTheHead) {
  Handler h = [](ResponseWriter& w, const ServerRequest&) {
    w.header().Set("Location", "/x\r\nSet-Cookie: a=b");
    w.WriteHeader(307);
  };
  Connection conn(h);
  std::string out = feed(conn, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(out,
            "HTTP/1.1 307 Temporary Redirect\r\nLocation: /x  Set-Cookie: a=b\r\n"
            "Content-Length: 0\r\n\r\n");
}

// When sending the output of one Receive fails, the response cut off runs its write-error
// callback with the send error; delivered ones and those after the cut stay silent.
TEST_F(ConnectionTest, SendFailureReachesUnsentResponses) {
  std::vector<std::string> failed;
  Handler h = [&](ResponseWriter& w, const ServerRequest& r) {
    if (r.path != "/quiet") {
      w.OnWriteError([&failed, path = r.path](const platform::Error& e) {
        failed.push_back(path + ": " + e.message());
      });
    }
    (void)w.Write("body of " + r.path);
  };
  const std::string three =
      "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /quiet HTTP/1.1\r\nHost: h\r\n\r\nGET /3 "
      "HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string out;
  Connection probe(h);
  probe.Receive("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n", out);
  const size_t first = out.size();  // the first response's length
  failed.clear();

  // How much went out, from the first response's length and the whole output's.
  using Sent = size_t (*)(size_t first, size_t total);
  struct Case {
    const char* what;
    Sent sent;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing sent", [](size_t, size_t) { return size_t{0}; }, {"/1: reset"}},
      {"first but its last byte", [](size_t one, size_t) { return one - 1; }, {"/1: reset"}},
      {"second cut off, without a callback", [](size_t one, size_t) { return one + 1; }, {}},
      {"all but the last byte", [](size_t, size_t total) { return total - 1; }, {"/3: reset"}},
      {"all", [](size_t, size_t total) { return total; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Connection conn(h);
    out.clear();
    conn.Receive(three, out);
    failed.clear();
    conn.SendFailed(c.sent(first, out.size()), platform::Error("reset"));
    EXPECT_EQ(failed, c.want);
    // Each callback runs once at most.
    failed.clear();
    conn.SendFailed(0, platform::Error("reset"));
    EXPECT_TRUE(failed.empty());
  }

  // A later Receive forgets the callbacks of the responses sent before.
  Connection conn(h);
  out.clear();
  conn.Receive("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n", out);
  out.clear();
  conn.Receive("GET /quiet HTTP/1.1\r\nHost: h\r\n\r\n", out);
  failed.clear();
  conn.SendFailed(0, platform::Error("reset"));
  EXPECT_TRUE(failed.empty());
}

}  // namespace
}  // namespace platform::http
