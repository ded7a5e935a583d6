/*
 * Exercises Do against local TestServer instances that record each raw request and answer with
 * scripted bytes, so every case can check both the Response or error it gets and exactly what went
 * out on the wire. Cases build a Request with the request helper, point it at a server with url,
 * then compare status, status_text, body, body_status or the error message. A probe of the loaded
 * libraries, taken during static initialization and so before any Do, shows that libcurl is mapped
 * only by the first request. internal::LoadCurl and internal::DoWith let a case drive a failed
 * load without touching the library the process's own Do uses, and ProxyEnvironment points the
 * proxy variables at a TestServer for the length of a case.
 */
#include "platform/http/http_client.h"

#include <gtest/gtest.h>
#include <link.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "platform/http/http_status.h"
#include "platform/http/internal/curl_library.h"
#include "platform/testing/http_client_testing.h"

namespace platform::http {
namespace {

using testing::Gzip;
using testing::kTunnelEstablished;
using testing::ProxyEnvironment;
using testing::Reply;
using testing::TestServer;

std::string url(const TestServer& s, const char* host = "127.0.0.1", const char* path = "/x") {
  return std::string("http://") + host + ":" + std::to_string(s.port()) + path;
}

// A request with no headers and no body; a case sets what more it needs.
Request request(std::string method, std::string url, long timeout_ms) {
  // Cases pass a short limit, so an exchange that stalls ends as a failed case instead of hanging
  // the run.
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout_ms = timeout_ms;
  return r;
}

// Whether libcurl is mapped into this process.
bool curlMapped() noexcept {
  // dl_iterate_phdr calls the lambda once per loaded object until it returns nonzero; returning 0
  // keeps the walk going. Matching "/libcurl" anywhere in the path also catches versioned names
  // such as libcurl.so.4.
  bool found = false;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (std::string_view(info->dlpi_name).find("/libcurl") != std::string_view::npos) {
          *static_cast<bool*>(data) = true;
        }
        return 0;
      },
      &found);
  return found;
}

// Taken while the process starts, before any test has run.
const bool kCurlMappedAtStart = curlMapped();

TEST(HttpClientTest, LibcurlIsLoadedByTheFirstRequest) {
  // Fails if anything in the test binary mapped libcurl before main; once mapped by any Do, the
  // check after the request holds whatever ran first.
  EXPECT_FALSE(kCurlMappedAtStart);
  TestServer server("127.0.0.1", [](const std::string&) { return Reply("200 OK", "hi"); });
  auto r = Do(request("GET", url(server), 5000));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "hi");
  EXPECT_TRUE(curlMapped());
}

// A library that is missing, or is not libcurl: the request fails with the loader's reason
// and nothing is sent.
TEST(HttpClientTest, LibcurlThatCannotBeLoaded) {
  // One soname the loader cannot find, and one that loads but lacks curl_global_init. The second
  // message carries loader text that varies, so only its start and end are checked.
  struct {
    const char* soname;
    std::string want_prefix;
    std::string want_suffix;
  } cases[] = {
      {"libcurl-missing.so.0",
       "load libcurl: libcurl-missing.so.0: cannot open shared object file: No such file or "
       "directory",
       ""},
      {"libz.so.1", "load libcurl: ", ": undefined symbol: curl_global_init"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    // The soname is passed in, so the process-wide libcurl that Do uses elsewhere is left as it
    // was.
    auto lib = internal::LoadCurl(c.soname);
    ASSERT_FALSE(lib);
    EXPECT_TRUE(lib.error().message().starts_with(c.want_prefix)) << lib.error().message();
    EXPECT_TRUE(lib.error().message().ends_with(c.want_suffix)) << lib.error().message();

    TestServer server("127.0.0.1", [](const std::string&) { return Reply("200 OK", ""); });
    Request post = request("POST", url(server), 2000);
    post.body = "{}";
    // The exchange runs with the failed load result, so the load-failure path is reached here
    // without breaking later cases.
    auto r = internal::DoWith(lib, post);
    ASSERT_FALSE(r);
    // The method appears with only its first letter upper case: "POST" becomes "Post", just as
    // "GET" becomes "Get" in the other errors.
    EXPECT_EQ(r.error().message(), "Post \"" + url(server) + "\": " + lib.error().message());
    // Nothing reached the server: a load failure stops the exchange before any connection is made.
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(HttpClientTest, StatusTextAndBody) {
  struct {
    std::string status_line;
    std::string want;
  } cases[] = {
      {"200 OK", "200 OK"},
      {"503 Service Unavailable", "503 Service Unavailable"},
      {"404 Gone Fishing", "404 Gone Fishing"},
      // No reason phrase, as with HTTP/2: the standard phrase of the code.
      {"204", "204 No Content"},
      {"407 ", "407 Proxy Authentication Required"},
      {"425", "425 Too Early"},
      {"451", "451 Unavailable For Legal Reasons"},
      {"511", "511 Network Authentication Required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    // The status line is handed to Reply as it stands, so "407 " with its trailing space yields a
    // blank phrase after the code.
    TestServer server("127.0.0.1", [&](const std::string&) { return Reply(c.status_line, "hi"); });
    auto r = Do(request("GET", url(server), 5000));
    ASSERT_TRUE(r) << r.error().message();
    // A phrase the server sent, even a nonstandard one like "Gone Fishing", is kept; the standard
    // one is filled in only when the sent phrase is empty or blank.
    EXPECT_EQ(r->status_text, c.want);
    EXPECT_TRUE(r->body_status);
  }
}

// StatusPhrase returns the bare phrase without the code; 413, 414 and 416 use the older wording,
// and 306 is a reserved code, so it has none.
TEST(HttpClientTest, StandardPhrases) {
  struct {
    long status;
    std::string_view want;
  } cases[] = {
      {100, "Continue"},
      {103, "Early Hints"},
      {207, "Multi-Status"},
      {226, "IM Used"},
      {305, "Use Proxy"},
      {308, "Permanent Redirect"},
      {402, "Payment Required"},
      {406, "Not Acceptable"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {431, "Request Header Fields Too Large"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      // Unassigned or unused codes have none.
      {0, ""},
      {306, ""},
      {509, ""},
      {599, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(StatusPhrase(c.status), c.want);
  }
}

// One POST carrying 2 MiB and two headers, then one GET asking for gzip; the server's record shows
// what libcurl added and left out.
TEST(HttpClientTest, RequestCarriesOnlyWhatWasAsked) {
  TestServer server("127.0.0.1", [](const std::string&) { return Reply("200 OK", ""); });
  Request post = request("POST", url(server), 5000);
  post.headers = {"Content-Type: application/json", "User-Agent: Test/1"};
  // 2 << 20 is 2097152 bytes, the Content-Length checked below; a body this size is large enough
  // that libcurl would add an Expect header unless told not to.
  post.body = std::string(2 << 20, 'x');
  ASSERT_TRUE(Do(post));
  Request gzip = request("GET", url(server), 5000);
  gzip.accept_gzip = true;
  ASSERT_TRUE(Do(gzip));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].find("POST /x HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("Content-Length: 2097152\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("User-Agent: Test/1\r\n"), std::string::npos);
  EXPECT_EQ(reqs[0].find("Expect:"), std::string::npos);
  EXPECT_EQ(reqs[0].find("Accept:"), std::string::npos);
  EXPECT_NE(reqs[1].find("GET /x HTTP/1.1\r\n"), std::string::npos);
  // With no User-Agent given, libcurl's own default goes out.
  EXPECT_NE(reqs[1].find("User-Agent: libcurl/"), std::string::npos);
  EXPECT_NE(reqs[1].find("Accept-Encoding: gzip\r\n"), std::string::npos);
}

TEST(HttpClientTest, GzipBodyIsDecoded) {
  std::string plain = "192.0.2.1,192.0.2.2";
  // Gzip, from the testing helpers, yields a gzip stream of the text, here one member.
  std::string gz = Gzip(plain);
  TestServer server("127.0.0.1", [&](const std::string&) {
    return Reply("200 OK", gz, "Content-Encoding: gzip\r\n");
  });
  Request gzip = request("GET", url(server), 5000);
  gzip.accept_gzip = true;
  auto r = Do(gzip);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, plain);
}

// A gzip body counts only when every member reaches its end, trailer included; members may
// follow one another. What was decoded before a failure stays in the body.
TEST(HttpClientTest, GzipBodyMustBeWhole) {
  std::string plain;
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) plain += ",";
    plain += "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "." +
             std::to_string(i * 7 % 256);
  }
  const std::string gz = Gzip(plain);
  ASSERT_GT(gz.size(), 1500u);
  std::string bad_crc = gz;
  // A gzip member ends in four CRC32 bytes, then four size bytes, so size - 8 is the first CRC
  // byte; flipping one bit leaves the data decodable but the check wrong.
  bad_crc[bad_crc.size() - 8] ^= 1;
  // compress writes a zlib-wrapped stream, which is what HTTP calls deflate; compressBound gives
  // room for the worst case, and the resize keeps only what was written.
  std::string zlib_stream(compressBound(plain.size()), '\0');
  uLongf zlib_size = zlib_stream.size();
  compress(reinterpret_cast<Bytef*>(zlib_stream.data()), &zlib_size,
           reinterpret_cast<const Bytef*>(plain.data()), plain.size());
  zlib_stream.resize(zlib_size);
  const std::string cut = "decode gzip body: unexpected end of stream";
  struct {
    const char* name;
    std::string coding;
    std::string body;
    std::string want_body;   // with an error, "" stands for any start of the plain text
    std::string want_error;  // "": the body is whole
  } cases[] = {
      {"whole", "gzip", gz, plain, ""},
      {"x-gzip", "x-gzip", gz, plain, ""},
      {"two members", "gzip", gz + Gzip(",10.9.9.9"), plain + ",10.9.9.9", ""},
      {"empty", "gzip", "", "", ""},
      {"deflate", "deflate", zlib_stream, plain, ""},
      {"identity", "identity", plain, plain, ""},
      {"last 1000 bytes cut", "gzip", gz.substr(0, gz.size() - 1000), "", cut},
      {"trailer cut", "gzip", gz.substr(0, gz.size() - 8), plain, cut},
      {"one trailer byte cut", "gzip", gz.substr(0, gz.size() - 1), plain, cut},
      {"second member cut", "gzip", gz + Gzip(",10.9.9.9").substr(0, 10), plain, cut},
      {"wrong check", "gzip", bad_crc, plain, "decode gzip body: incorrect data check"},
      {"garbage after a member", "gzip", gz + "garbage", plain,
       "decode gzip body: incorrect header check"},
      {"deflate cut", "deflate", zlib_stream.substr(0, zlib_stream.size() - 4), plain,
       "decode deflate body: unexpected end of stream"},
      {"unknown coding", "br", plain, "", "decode body: unsupported Content-Encoding \"br\""},
      {"two codings", "gzip, gzip", Gzip(gz), "",
       "decode body: unsupported Content-Encoding \"gzip, gzip\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server("127.0.0.1", [&](const std::string&) {
      // The third argument to Reply adds header lines, each ending in CRLF.
      return Reply("200 OK", c.body, "Content-Encoding: " + c.coding + "\r\n");
    });
    Request gzip = request("GET", url(server), 5000);
    gzip.accept_gzip = true;
    auto r = Do(gzip);
    // A decoding failure does not fail Do: the head arrived, so the error goes into body_status.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r->body_status) << r->body_status.error().message();
      EXPECT_EQ(r->body, c.want_body);
    } else {
      ASSERT_FALSE(r->body_status);
      EXPECT_EQ(r->body_status.error().message(), "Get \"" + url(server) + "\": " + c.want_error);
      // Whatever was decoded before the failure is always a prefix of the plain text.
      EXPECT_TRUE(plain.starts_with(r->body));
      if (!c.want_body.empty()) {
        EXPECT_EQ(r->body, c.want_body);
      }
    }
  }

  // Without decoding asked for, the body is handed on as it came; an excerpt off 200 stops
  // early without a complaint about the rest.
  TestServer server("127.0.0.1", [&](const std::string& req) {
    // The status depends on whether Accept-Encoding was sent: the plain request gets 200 and the
    // accept_gzip one gets 503, both with the same cut gzip body.
    return Reply(req.find("Accept-Encoding") == std::string::npos ? "200 OK" : "503 Busy",
                 gz.substr(0, gz.size() - 1000), "Content-Encoding: gzip\r\n");
  });
  // Nothing decodes a body that was not asked to be decoded, so the cut stream comes back byte for
  // byte and body_status holds no error.
  auto raw = Do(request("GET", url(server), 5000));
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->body_status);
  EXPECT_EQ(raw->body, gz.substr(0, gz.size() - 1000));
  Request excerpt = request("GET", url(server), 5000);
  excerpt.accept_gzip = true;
  // The limit counts decoded bytes: 512 bytes of text come out of the early part of the stream, so
  // reading stops before the cut is reached and nothing is reported.
  excerpt.body_limit = [](long status) { return status == 200 ? SIZE_MAX : size_t{512}; };
  auto limited = Do(excerpt);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 503);
  EXPECT_EQ(limited->body, plain.substr(0, 512));
  EXPECT_TRUE(limited->body_status);
}

// A length past what a signed 64-bit count holds gives no end to the body: a body read to the
// close of the connection could be a cut one, so the read fails.
TEST(HttpClientTest, LengthThatIsNoLength) {
  // 18446744073709551615 is 2^64 - 1, 9223372036854775808 is 2^63, one past the largest signed
  // 64-bit value, and the third is far larger and padded with spaces. The last head has no length,
  // so a body ending at the close counts as whole.
  struct {
    std::string head;
    bool whole;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length:  99999999999999999999999 \r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true},  // no length: to the close
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    TestServer server("127.0.0.1",
                      [&](const std::string&) { return c.head + "192.0.2.1,192.0.2.2,..."; });
    auto r = Do(request("GET", url(server), 5000));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(bool(r->body_status), c.whole);
    if (!c.whole) {
      // Recovers the length as the error quotes it: the text after the colon, with leading spaces
      // and trailing spaces and line ends removed, so "  99999999999999999999999 \r\n\r\n" becomes
      // "99999999999999999999999".
      std::string length = c.head.substr(c.head.find(':') + 1);
      length = length.substr(length.find_first_not_of(' '));
      length.resize(length.find_last_not_of(" \r\n") + 1);
      EXPECT_EQ(r->body_status.error().message(),
                "Get \"" + url(server) + "\": invalid Content-Length \"" + length + "\"");
    }
  }
}

// The connection closes inside the head: no response arrived, whatever of it was seen.
TEST(HttpClientTest, HeadCutShortIsNoResponse) {
  // Heads cut at different points, including two that start with an interim 100 Continue, which is
  // not taken for the final response.
  const char* cases[] = {
      "HTTP/1.1 200 OK\r\n",
      "HTTP/1.1 200 OK\r\nContent-Le",
      "HTTP/1.1 204 No Content\r\nServer: x\r\n",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n",
      "HTTP/1.1 100 Continue\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n",
  };
  for (const char* reply : cases) {
    SCOPED_TRACE(reply);
    TestServer server("127.0.0.1", [&](const std::string&) { return std::string(reply); });
    Request post = request("POST", url(server), 5000);
    post.body = "{}";
    // discard_body is set to show that the final head is still required even when the body is not
    // kept.
    post.discard_body = true;
    auto r = Do(post);
    // status_text is streamed only when the assertion fails, which is when r holds a response.
    ASSERT_FALSE(r) << r->status_text;
    EXPECT_TRUE(r.error().message().starts_with("Post \"" + url(server) + "\": "))
        << r.error().message();
  }
  // The same cut head on a GET, checked for the exact detail text.
  TestServer server("127.0.0.1",
                    [&](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n"); });
  auto r = Do(request("GET", url(server), 5000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Get \"" + url(server) + "\": connection closed before the end of the response head");
}

TEST(HttpClientTest, BodyLimitByStatus) {
  std::string big(2000, 'e');
  TestServer server("127.0.0.1", [&](const std::string&) { return Reply("503 Busy", big); });
  Request limited = request("GET", url(server), 5000);
  // The callback gets the final status, 503, and returns 512, so 512 of the 2000 bytes are read
  // and the early stop is no error.
  limited.body_limit = [](long status) { return status == 200 ? SIZE_MAX : size_t{512}; };
  auto r = Do(limited);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body.size(), 512u);
  EXPECT_TRUE(r->body_status);
}

TEST(HttpClientTest, DiscardedBodyIsReadToItsEnd) {
  // 8 << 20 is 8 MiB, all read through but none kept.
  std::string big(8 << 20, 'b');
  TestServer server("127.0.0.1", [&](const std::string&) { return Reply("200 OK", big); });
  Request discard = request("GET", url(server), 5000);
  discard.discard_body = true;
  auto r = Do(discard);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status_text, "200 OK");
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(r->body_status);

  // The head promises 100 bytes, but only 10 arrive; even with the body discarded, the short read
  // shows in body_status.
  TestServer broken("127.0.0.1", [](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..");
  });
  discard.url = url(broken);
  r = Do(discard);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "");
  EXPECT_FALSE(r->body_status);
}

TEST(HttpClientTest, BrokenBodyAfterHead) {
  // The body is sized in advance from its length; a claim of far more than ever arrives (or
  // than this machine could hold) must cost nothing but the error.
  for (const char* length : {"100", "99999999999999999"}) {
    SCOPED_TRACE(length);
    TestServer server("127.0.0.1", [&](const std::string&) {
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + length + "\r\n\r\nonly ten..";
    });
    auto r = Do(request("GET", url(server), 5000));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "only ten..");
    EXPECT_FALSE(r->body_status);
  }
}

TEST(HttpClientTest, NoResponse) {
  TestServer silent("127.0.0.1", [](const std::string&) { return std::string(); });
  auto start = std::chrono::steady_clock::now();
  // The server sends nothing, so the 300 ms limit ends the exchange with kind kTimeout; the
  // three-second bound shows the request's own limit was the one applied.
  auto r = Do(request("GET", url(silent), 300));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout));
  EXPECT_TRUE(r.error().message().starts_with("Get \"" + url(silent) + "\": "))
      << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // Port 1 on loopback normally has no listener, so the connection is refused; "ht!tp" is no valid
  // scheme name.
  auto refused = Do(request("GET", "http://127.0.0.1:1/", 2000));
  ASSERT_FALSE(refused);
  auto malformed = Do(request("GET", "ht!tp://nowhere", 2000));
  ASSERT_FALSE(malformed);
}

// Only http and https, named in the URL itself: nothing is guessed, nothing is sent.
TEST(HttpClientTest, SchemeIsRequired) {
  // The server is there only to show that none of the refused URLs reached it.
  TestServer server("127.0.0.1", [](const std::string&) { return Reply("200 OK", "listed"); });
  const std::string port = std::to_string(server.port());
  const std::string malformed = "URL using bad/illegal format or missing URL";
  struct {
    std::string url;
    std::string detail;
  } cases[] = {
      {"127.0.0.1:" + port + "/x", malformed},
      {"//127.0.0.1:" + port + "/x", malformed},
      {"http:127.0.0.1:" + port + "/x", malformed},
      {"http:/127.0.0.1:" + port + "/x", malformed},
      {"", malformed},
      {"localhost:" + port + "/x", malformed},
      {"ftp://127.0.0.1:" + port + "/x", "Protocol \"ftp\" not supported or disabled in libcurl"},
      {"FILE:///etc/hostname", "Protocol \"FILE\" not supported or disabled in libcurl"},
      {"httpx://127.0.0.1:" + port + "/x",
       "Protocol \"httpx\" not supported or disabled in libcurl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = Do(request("GET", c.url, 2000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Get \"" + c.url + "\": " + c.detail);
  }
  EXPECT_TRUE(server.requests().empty());

  // Scheme names match without regard to case, so both spellings reach the server.
  for (const char* scheme : {"HTTP", "Http"}) {
    SCOPED_TRACE(scheme);
    auto r = Do(request("GET", std::string(scheme) + "://127.0.0.1:" + port + "/x", 2000));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "listed");
  }
}

// A control byte would cut the URL (NUL) or split the error line: refused before anything is
// sent, the URL shown escaped.
TEST(HttpClientTest, ControlBytesInTheUrlAreRefused) {
  TestServer server("127.0.0.1", [](const std::string&) { return Reply("200 OK", "listed"); });
  const std::string base = server.url();
  struct {
    std::string url;
    std::string shown;
  } cases[] = {
      {base + std::string("\0/x", 3), base + "\\x00/x"},
      {base + "/x\nInjected: 1", base + "/x\\nInjected: 1"},
      {base + "/x\r", base + "/x\\r"},
      {base + "/\x7f", base + "/\\x7f"},
      {base + "/a\tb", base + "/a\\tb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    auto r = Do(request("GET", c.url, 2000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Get \"" + c.shown + "\": invalid control character in URL");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientTest, PathGoesOutAsWritten) {
  TestServer server("127.0.0.1", [](const std::string&) { return Reply("200 OK", ""); });
  // Dot segments and doubled slashes go out unchanged, not normalized.
  ASSERT_TRUE(Do(request("GET", url(server, "127.0.0.1", "/a/./b/../c//d/"), 2000)));
  EXPECT_TRUE(server.requests().at(0).starts_with("GET /a/./b/../c//d/ HTTP/1.1\r\n"))
      << server.requests().at(0);
}

// Through an https proxy the target is reached by a tunnel. Whatever the proxy answers the
// tunnel request, it is not the response: a failure before the target's own head is an error.
TEST(HttpClientTest, TunnelAnswerIsNotTheResponse) {
  struct {
    const char* name;
    std::string answer;
    // The cases cover 200 then a close, 200 then a bare HTTP reply inside the tunnel where TLS was
    // expected, 200 then silence until the one-second limit, and two refusals, one of them with
    // the connection held open.
    bool hold;  // keep the tunnel open without a word after the answer
  } cases[] = {
      {"established, then closed", kTunnelEstablished, false},
      {"established, then garbage", std::string(kTunnelEstablished) + "HTTP/1.1 200 OK\r\n\r\n",
       false},
      {"established, then silent", kTunnelEstablished, true},
      {"refused", Reply("407 Proxy Authentication Required", "who are you?"), false},
      {"refused, kept open", Reply("403 Forbidden", "no"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer proxy(
        "127.0.0.1", [&](const std::string&) { return c.answer; }, c.hold);
    // The target sits under the reserved .invalid domain, so it can be reached only through the
    // proxy, which gets the CONNECT for port 443.
    ProxyEnvironment env(proxy.url());
    const std::string target = "https://ingest.invalid/v1/scores/ingest";
    Request post = request("POST", target, 1000);
    post.body = "{}";
    auto r = Do(post);
    ASSERT_FALSE(r) << r->status_text;
    EXPECT_TRUE(r.error().message().starts_with("Post \"" + target + "\": "))
        << r.error().message();
    auto reqs = proxy.requests();
    // Exactly one request: the CONNECT, with no retry through the proxy.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].starts_with("CONNECT ingest.invalid:443 HTTP/1.1\r\n")) << reqs[0];
  }
}

TEST(HttpClientTest, RedirectLimit) {
  // The server lives on the heap so the reply lambda can capture port by reference; port is set
  // once the server has bound. Every reply redirects back to the same server.
  std::unique_ptr<TestServer> server;
  int port = 0;
  server = std::make_unique<TestServer>("127.0.0.1", [&](const std::string&) {
    return Reply("302 Found", "",
                 "Location: http://127.0.0.1:" + std::to_string(port) + "/again\r\n");
  });
  port = server->port();
  auto r = Do(request("GET", url(*server), 5000));
  ASSERT_FALSE(r);
  // With max_redirects left at 9, the first request and nine followed redirects make ten requests,
  // and the tenth 302 is the error.
  EXPECT_EQ(server->requests().size(), 10u);  // nine redirects followed, the tenth refused
}

// A bearer token goes with redirects on the same host and never to another host.
TEST(HttpClientTest, AuthorizationStaysOnItsHost) {
  TestServer other("127.0.0.2", [](const std::string&) { return Reply("204 No Content", ""); });
  std::string target = url(other, "127.0.0.2", "/landing");
  TestServer origin("127.0.0.1", [&](const std::string& req) {
    if (req.starts_with("POST /start "))
      return Reply("307 Temporary Redirect", "", "Location: /same\r\n");
    return Reply("307 Temporary Redirect", "", "Location: " + target + "\r\n");
  });
  Request post = request("POST", url(origin, "127.0.0.1", "/start"), 5000);
  post.headers = {"Authorization: Bearer s3cret"};
  post.body = "{}";
  auto r = Do(post);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status_text, "204 No Content");
  auto first = origin.requests();
  ASSERT_EQ(first.size(), 2u);
  // The second request to the origin, for /same, still carries the token.
  EXPECT_NE(first[1].find("Authorization: Bearer s3cret"), std::string::npos);
  auto landed = other.requests();
  ASSERT_EQ(landed.size(), 1u);
  // On the other host neither the header nor the token appears anywhere in the request.
  EXPECT_EQ(landed[0].find("Authorization"), std::string::npos) << landed[0];
  EXPECT_EQ(landed[0].find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace platform::http
