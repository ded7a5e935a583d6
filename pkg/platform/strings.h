// Small text helpers shared by the packages.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// ASCII case-insensitive equality.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// The text in double quotes with backslash escapes, as a "%q" format shows it: \" and \\,
// \a \b \f \n \r \t \v, \xHH for other control bytes and bytes that are not valid UTF-8,
// \u2028 and \u2029; other valid UTF-8 is kept as it is.
std::string Quote(std::string_view text);

// The text without ASCII white space (blank, \t, \n, \v, \f, \r) at both ends.
std::string_view TrimSpaceAscii(std::string_view text);

}  // namespace platform
