/*
 * Round-trips an empty, a short and a large repetitive body through Gzip and back. The repeated
 * calls on one thread reuse its thread-local compressor.
 */
#include "platform/metrics/gzip.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/metrics/testing_internal.h"

namespace platform::metrics {
namespace {

TEST(GzipTest, RoundTripAndReuse) {
  for (const std::string& data : {std::string(), std::string("hello"), std::string(100000, 'x')}) {
    auto z = Gzip(data);
    ASSERT_TRUE(z);
    EXPECT_EQ(Gunzip(*z), data);
  }
}

}  // namespace
}  // namespace platform::metrics
