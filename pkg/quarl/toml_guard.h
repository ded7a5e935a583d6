// The guard in front of the TOML reader: a scan of a configuration text, before the reader
// sees it, for the texts on which the reader's own lexer would misbehave. Private to quarl.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarl {

// The TOML reader (toml++ 3.3) reaches an unreachable branch, which is undefined behaviour,
// when it asks whether many non-ASCII characters are white space. It asks that wherever it
// skips white space or scans a bare value, outside strings and comments, and inside a
// multi-line basic string after a backslash: of the character right after it, of each one up
// to a line break when blanks follow it, and, for a line-ending backslash, of each character
// after the line break until the first that is not white space. TOML allows non-ASCII text
// only inside strings and comments (and a byte-order mark at the start, which the reader skips
// itself), so this scan refuses every text with such a byte elsewhere, and a non-ASCII
// character after a backslash before its line break; those texts do not decode anyway. After a
// line-ending backslash TOML drops spaces, tabs and line breaks, and the reader its non-ASCII
// blanks too (U+00A0, U+3000, ...); where the first other character is non-ASCII, the
// backslash and the white space it drops are dropped from the text here, which then reads the
// same as TOML reads it without the question being asked. A header opens with "[" or "[[" at
// a line's start, and its name is a key. To agree with the reader on where strings are, a
// quote must stand where a key or value may begin (not inside a bare value, which the reader
// scans up to white space, a comma, a bracket or "#"), and code holds no control characters;
// texts that break these rules are invalid TOML too. The reader stops at its first error, so
// only its path up to that point matters. Returns the text to give the reader, or nothing for
// a text the reader must not see.
std::optional<std::string> TextForTomlReader(std::string_view t);

}  // namespace quarl
