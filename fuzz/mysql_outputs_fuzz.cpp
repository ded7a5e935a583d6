// The MySQL backup status file and the client's schema listing of any content; the first
// byte picks the reader.
#include <cstdint>
#include <string_view>

#include "offsitebackup/mysql/mysql_status.h"

namespace mysql = offsitebackup::mysql;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: (void)mysql::parseMysqlBackupStatus(text); break;
    case 1: (void)mysql::parseMysqlDbInfoOutput(text); break;
    case 2: (void)mysql::parseMysqlTime(text, ' '); break;
    default: (void)mysql::parseMysqlTime(text, 'T'); break;
  }
  return 0;
}
