// duply's report and error output of any content: the entries read back are Full or
// Incremental with a readable date, and every failure falls in one of the three classes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "offsitebackup/filesystem/duply.h"
#include "platform/time/format.h"

namespace fs = offsitebackup::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& e : fs::ParseDuplyStatus(text)) {
    if (e.Type != "Full" && e.Type != "Incremental") std::abort();
    if (platform::time::FormatTime(e.CreatedAt).empty()) std::abort();
  }
  const platform::Error e = fs::ParseDuplyError(text);
  switch (e.kind()) {
    case platform::ErrorKind::kAlreadyRunning:
      if (e.message() != "duply already running") std::abort();
      break;
    case platform::ErrorKind::kThrottled:
      if (e.message() != "aws throttling error") std::abort();
      break;
    case platform::ErrorKind::kGeneric:
      if (e.message() != "unknown duply error") std::abort();
      break;
    default:
      std::abort();
  }
  (void)fs::ParseDuplyTimestamp(text);
  return 0;
}
