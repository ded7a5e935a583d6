// Small text helpers shared by the packages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// ASCII case-insensitive equality.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// The text in double quotes with backslash escapes, as a "%q" format shows it: \" and \\,
// \a \b \f \n \r \t \v, \xHH for other control bytes and bytes that are not valid UTF-8,
// \u2028 and \u2029; other valid UTF-8 is kept as it is.
std::string Quote(std::string_view text);

// The length of the valid UTF-8 sequence at s[i] (i < s.size()), with its code point in cp,
// or 0 when the bytes there are not one (overlong forms, surrogates and values past U+10FFFF
// are not valid).
size_t Utf8SequenceLength(std::string_view s, size_t i, uint32_t& cp);

// The value of the four hexadecimal digits (either case) at s[i], or -1 when s holds no four
// such digits there.
int32_t Hex4Value(std::string_view s, size_t i);

// The text without ASCII white space (blank, \t, \n, \v, \f, \r) at both ends.
std::string_view TrimSpaceAscii(std::string_view text);

// The text without Unicode white space at both ends: the ASCII white space above and U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 in UTF-8.
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace platform
