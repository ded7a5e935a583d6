/*
 * Checks a successful scrape in the default text format and in gzip-compressed OpenMetrics, then a
 * failing gather.
 */
#include "platform/metrics/exposition.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/metrics/testing_internal.h"

namespace platform::metrics {
namespace {

TEST(ExposeTest, FormatsCompressionAndFailure) {
  Registry ok;
  // As the expected bodies show, the Sender given 1 yields one sample of value 7. The one given 2
  // yields two with the same name and labels, which makes Gather fail.
  ASSERT_TRUE(ok.Register(std::make_shared<Sender>(NewDesc("seven", "Seven.", {}), 1)));
  // Empty headers select text 0.0.4, uncompressed.
  Exposition plain = Expose(ok, "", "");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_FALSE(plain.gzip);
  EXPECT_EQ(plain.body, "# HELP seven Seven.\n# TYPE seven gauge\nseven 7\n");

  Exposition om = Expose(ok, "application/openmetrics-text;version=1.0.0", "gzip");
  EXPECT_EQ(om.content_type, "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_TRUE(om.gzip);
  EXPECT_EQ(Gunzip(om.body), "# HELP seven Seven.\n# TYPE seven gauge\nseven 7.0\n# EOF\n");

  Registry bad;
  ASSERT_TRUE(bad.Register(std::make_shared<Sender>(NewDesc("seven", "Seven.", {}), 2)));
  // Gzip is asked for, yet the failure answer stays uncompressed because Expose returns before
  // negotiating compression.
  Exposition failed = Expose(bad, "", "gzip");
  EXPECT_EQ(failed.status, 500);
  EXPECT_FALSE(failed.gzip);
  EXPECT_EQ(failed.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(failed.body,
            "An error has occurred while serving metrics:\n\n1 error(s) occurred:\n* collected "
            "metric seven{} was collected before with the same name and label values");
}

}  // namespace
}  // namespace platform::metrics
