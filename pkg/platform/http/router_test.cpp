/*
 * Drives Router::Serve with a recording writer over a table of requests, against a catch-all "GET
 * /" and an exact "GET /metrics". Each case checks the status, body, Location and Allow. A second
 * test shows that a path no route matches gets 404.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include "platform/testing/http_testing.h"

namespace platform::http {
namespace {

using platform::testing::RecordingWriter;

TEST(RouterTest, Routes) {
  Router router;
  ASSERT_TRUE(router.Handle("GET /", [](ResponseWriter& w, const ServerRequest& r) {
    (void)w.Write("banner " + r.path);
  }));
  ASSERT_TRUE(router.Handle(
      "GET /metrics", [](ResponseWriter& w, const ServerRequest&) { (void)w.Write("metrics"); }));
  // A repeated method and path fails, and so does a path without a leading "/". The handler is
  // never called, so null is enough.
  EXPECT_FALSE(router.Handle("GET /metrics", nullptr));
  EXPECT_FALSE(router.Handle("GET metrics", nullptr));

  struct Case {
    std::string method, path, query;
    int status;
    std::string body, location, allow;
  } cases[] = {
      {"GET", "/", "", 200, "banner /", "", ""},
      {"GET", "/anything/else", "", 200, "banner /anything/else", "", ""},
      {"HEAD", "/", "", 200, "banner /", "", ""},
      {"GET", "/metrics", "", 200, "metrics", "", ""},
      {"HEAD", "/metrics", "", 200, "metrics", "", ""},
      {"GET", "/metrics/", "", 200, "banner /metrics/", "", ""},
      {"GET", "/metricsx", "", 200, "banner /metricsx", "", ""},
      {"POST", "/metrics", "", 405, "Method Not Allowed\n", "", "GET, HEAD"},
      {"DELETE", "/", "", 405, "Method Not Allowed\n", "", "GET, HEAD"},
      {"get", "/", "", 405, "Method Not Allowed\n", "", "GET, HEAD"},
      {"GET", "//metrics", "", 307, "<a href=\"/metrics\">Temporary Redirect</a>.\n", "/metrics",
       ""},
      {"GET", "/a/./b/../c", "x=1&y=<", 307,
       "<a href=\"/a/c?x=1&amp;y=&lt;\">Temporary Redirect</a>.\n", "/a/c?x=1&y=<", ""},
      {"GET", "/../..", "", 307, "<a href=\"/\">Temporary Redirect</a>.\n", "/", ""},
      {"GET", "/x//", "", 307, "<a href=\"/x/\">Temporary Redirect</a>.\n", "/x/", ""},
      {"GET", "/a b//\"", "", 307, "<a href=\"/a%20b/%22\">Temporary Redirect</a>.\n", "/a%20b/%22",
       ""},
      {"POST", "//metrics", "", 307, "", "/metrics", ""},
      {"GET", "", "", 307, "<a href=\"/\">Temporary Redirect</a>.\n", "/", ""},
      {"OPTIONS", "*", "", 200, "", "", ""},
      {"GET", "*", "", 400, "400 Bad Request\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ServerRequest r;
    r.method = c.method;
    r.path = c.path;
    r.raw_query = c.query;
    RecordingWriter w;
    router.Serve(w, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers.Get("Location"), c.location);
    EXPECT_EQ(w.headers.Get("Allow"), c.allow);
  }
}

// No route's path matches, so no method is collected and the answer is 404 rather than 405.
TEST(RouterTest, NotFoundWithoutCatchAll) {
  Router router;
  ASSERT_TRUE(router.Handle("GET /only", [](ResponseWriter&, const ServerRequest&) {}));
  ServerRequest r;
  r.method = "GET";
  r.path = "/other";
  RecordingWriter w;
  router.Serve(w, r);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

}  // namespace
}  // namespace platform::http
