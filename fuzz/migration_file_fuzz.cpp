// Migration files and database paths of any content: the section parser and the URL check
// either succeed or fail with a message, and the up section is always a part of the file.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quarl/database.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = quarl::ParseMigration(text);
  if (parsed && text.find(parsed->up) == std::string::npos) std::abort();
  if (!parsed && parsed.error().message().empty()) std::abort();
  (void)quarl::CheckDatabaseUrl(text);
  return 0;
}
