/*
 * Checks the status, headers and body that HandlerFor writes for a successful request, for a
 * failing gather, and for a writer whose writes fail.
 */
#include "platform/metrics/http_handler.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/metrics/testing_internal.h"
#include "platform/testing/http_testing.h"

namespace platform::metrics {
namespace {

using platform::http::ServerRequest;
using platform::testing::RecordingWriter;

TEST(HandlerForTest, HeadersOfTheAnswer) {
  auto ok = std::make_shared<Registry>();
  ASSERT_TRUE(ok->Register(std::make_shared<Sender>(NewDesc("seven", "Seven.", {}), 1)));
  auto bad = std::make_shared<Registry>();
  ASSERT_TRUE(bad->Register(std::make_shared<Sender>(NewDesc("seven", "Seven.", {}), 2)));

  ServerRequest r;
  // Every Accept line counts, as one list: the second names the only format offered.
  r.header.Add("Accept", "image/png");
  r.header.Add("Accept", "application/openmetrics-text;version=1.0.0");
  // With identity at q=0.5 on one line and gzip on the next, gzip is chosen, as the
  // Content-Encoding check below shows.
  r.header.Add("Accept-Encoding", "identity;q=0.5");
  r.header.Add("Accept-Encoding", "gzip");  // every Accept-Encoding header counts
  RecordingWriter w;
  HandlerFor(ok)(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_EQ(w.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(w.body), "# HELP seven Seven.\n# TYPE seven gauge\nseven 7.0\n# EOF\n");

  RecordingWriter failed;
  // The same request against the failing registry asks for gzip but gets no Content-Encoding. It
  // gets nosniff because the status is 500.
  HandlerFor(bad)(failed, r);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(failed.headers.Has("Content-Encoding"));
  EXPECT_EQ(failed.headers.Get("X-Content-Type-Options"), "nosniff");

  RecordingWriter gone;  // a peer that went away ends the response silently
  // The status still reads 200, since WriteHeader runs before the failing Write and the handler
  // discards the write error. The body stays empty.
  gone.fail_with = "write: Broken pipe";
  HandlerFor(ok)(gone, ServerRequest{});
  EXPECT_EQ(gone.status, 200);
  EXPECT_TRUE(gone.body.empty());
}

}  // namespace
}  // namespace platform::metrics
