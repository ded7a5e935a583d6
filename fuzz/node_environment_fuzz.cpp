// common.json and roles.json of any content decode or fail cleanly. The first byte picks the
// file.
#include <cstdint>
#include <string_view>

#include "quarl/node_environment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    (void)quarl::ParseRoles(text);
  } else {
    (void)quarl::ParseCommonConfig(text);
  }
  return 0;
}
