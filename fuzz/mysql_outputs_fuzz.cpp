// The MySQL backup status file and the client's schema listing of any content; the first
// byte picks the reader. A time that parses formats back to the text it came from.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "offsitebackup/mysql/mysql_status.h"
#include "platform/time/format.h"

namespace mysql = offsitebackup::mysql;

namespace {

// The plain form of a time text the parser accepted: one separator, a two-digit hour, a
// decimal point and at most nine fraction digits without trailing zeros.
std::string plainForm(std::string_view text, char separator) {
  std::string out(text.substr(0, 10));
  out += separator;
  std::string_view rest = text.substr(10);
  if (separator == ' ') {
    while (rest.front() == ' ') rest.remove_prefix(1);
  } else {
    rest.remove_prefix(1);
  }
  size_t colon = rest.find(':');  // after an hour of one digit or two
  if (colon == 1) out += '0';
  out += rest.substr(0, colon + 6);
  rest.remove_prefix(colon + 6);
  if (!rest.empty()) {
    std::string digits(rest.substr(1, 9));
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    if (!digits.empty()) out += "." + digits;
  }
  return out;
}

void checkTime(std::string_view text, char separator) {
  auto t = mysql::ParseMysqlTime(text, separator);
  if (!t) return;
  // "YYYY-MM-DD HH:MM:SS[.fraction] +0000 UTC"
  std::string back = platform::time::FormatTime(*t);
  if (!back.ends_with(" +0000 UTC")) std::abort();
  back.resize(back.size() - 10);
  back[10] = separator;
  if (back != plainForm(text, separator)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)mysql::ParseMysqlBackupStatus(text);
      break;
    case 1:
      (void)mysql::ParseMysqlDbInfoOutput(text);
      break;
    case 2:
      checkTime(text, ' ');
      break;
    default:
      checkTime(text, 'T');
      break;
  }
  return 0;
}
