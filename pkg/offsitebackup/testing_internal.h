// Helpers of the package's tests: UTC instants, failed runs and the recorded tool outputs in
// testdata/.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/exec.h"
#include "platform/testing/testdata.h"
#include "platform/time/time.h"

namespace offsitebackup {

inline platform::time::Time Utc(int64_t y, int mo, int d, int h, int mi, int s, int32_t ns = 0) {
  return platform::time::Unix(platform::time::UnixFromCivil(y, mo, d, h, mi, s), ns);
}

// What a run that printed `output` and ended with exit status `status` gives.
inline platform::ProcessOutput Exited(std::string output, int status) {
  return {std::move(output), "",
          platform::Fail(platform::Error("exit status " + std::to_string(status),
                                         platform::ErrorKind::kExit, status))};
}

// A file of pkg/offsitebackup/testdata/ whole; a missing or empty one fails the calling test.
inline std::string Testdata(std::string_view name) {
  return platform::testing::Testdata("offsitebackup", name);
}

}  // namespace offsitebackup
