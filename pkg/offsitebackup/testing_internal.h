// Helpers of the package's tests: UTC instants and the recorded tool outputs in testdata/.
#pragma once

#include <string>
#include <string_view>

#include "platform/testing/testdata.h"
#include "platform/time/time.h"

namespace offsitebackup::testing {

inline platform::Time Utc(int64_t y, int mo, int d, int h, int mi, int s, int32_t ns = 0) {
  return platform::Unix(platform::UnixFromCivil(y, mo, d, h, mi, s), ns);
}

// A file of pkg/offsitebackup/testdata/ whole; a missing or empty one fails the calling test.
inline std::string Testdata(std::string_view name) {
  return platform::testing::Testdata("offsitebackup", name);
}

}  // namespace offsitebackup::testing
