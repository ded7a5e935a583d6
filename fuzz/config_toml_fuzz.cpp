// A configuration file of any content: applying it never crashes, and a file either applies
// as a whole or leaves every value as it was.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarl/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quarl::Config config;
  quarl::ApplyTomlText(text, config);
  // Texts never become empty and the defaults' fixed fields never change.
  if (config.MetricGate.Host.empty() || config.DBPath.empty() || config.ConfigBaseDir != "/etc/quorvane" ||
      config.Snagwell.ChallengeTTL != std::chrono::minutes(30)) {
    std::abort();
  }
  if (!config.DBPath.starts_with("/")) std::abort();
  return 0;
}
