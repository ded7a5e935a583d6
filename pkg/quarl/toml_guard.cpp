#include "quarl/toml_guard.h"

#include <algorithm>
#include <cstdint>

#include "platform/base/strings.h"

namespace quarl {
namespace {

// The index just past a line break ("\n" or "\r\n") at t[i], or 0 when none is there.
size_t lineBreakAt(std::string_view t, size_t i) {
  if (i < t.size() && t[i] == '\n') return i + 1;
  if (i + 1 < t.size() && t[i] == '\r' && t[i + 1] == '\n') return i + 2;
  return 0;
}

// The non-ASCII characters that the reader takes for blanks (where its test is defined).
bool readerBlank(uint32_t cp) {
  return cp == 0xA0 || cp == 0x1680 || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200B) ||
         cp == 0x202F || cp == 0x205F || cp == 0x2060 || cp == 0x3000 || cp == 0xFEFF;
}

}  // namespace

std::optional<std::string> TextForTomlReader(std::string_view t) {
  enum class In { kCode, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral } in = In::kCode;
  auto nonAscii = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
  auto run = [&](size_t i, char q) {
    size_t n = 0;
    while (i + n < t.size() && t[i + n] == q) ++n;
    return n;
  };
  char last = '\n';  // the last character of code that is not a blank or tab
  // Whether a key may stand here (a dot then joins dotted keys, not a number's fraction), and
  // the open arrays ('a') and inline tables ('t').
  bool key_context = true;
  bool bare = false;  // inside a bare value (number, boolean, date), which only a terminator ends
  std::string open;
  std::string mended;  // the text before `copied`, without dropped white space
  size_t copied = 0;
  // Line-ending backslashes in a row, each white space run ending at the next backslash, drop
  // as one: the first of them, and where the last one's white space ends.
  size_t chain_from = 0, chain_end = std::string_view::npos;
  // The reader skips a byte-order mark at the start.
  size_t begin = t.starts_with("\xef\xbb\xbf") ? 3 : 0;
  for (size_t i = begin; i < t.size(); ++i) {
    char c = t[i];
    auto uc = static_cast<unsigned char>(c);
    switch (in) {
      case In::kCode:
        if (nonAscii(c) || uc == 0x7F || (uc < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
          return std::nullopt;
        }
        if (bare) {
          if (std::string_view(" \t\r\n,]}#").find(c) == std::string_view::npos) {
            if (c == '"' || c == '\'') return std::nullopt;
            last = c;
            break;
          }
          bare = false;
        }
        if (!key_context &&
            std::string_view(" \t\r\n#\"'[]{},=").find(c) == std::string_view::npos) {
          bare = true;
          last = c;
          break;
        }
        if (c == '#') {
          in = In::kComment;
        } else if (c == '"' || c == '\'') {
          std::string_view openers = key_context ? "=[,{.\n" : "=[,{\n";
          if (openers.find(last) == std::string_view::npos) return std::nullopt;
          bool multi = run(i, c) >= 3;
          in = c == '"' ? (multi ? In::kMultiBasic : In::kBasic)
                        : (multi ? In::kMultiLiteral : In::kLiteral);
          if (multi) i += 2;
        } else if (c != ' ' && c != '\t' && c != '\r') {
          if (c == '=') {
            key_context = false;
          } else if (c == '{') {
            open.push_back('t');
            key_context = true;
          } else if (c == '[') {
            if (key_context && last == '\n') {
              // a table header: its name is a key
            } else {
              open.push_back('a');
              key_context = false;
            }
          } else if (c == ']' || c == '}') {
            if (!open.empty()) open.pop_back();
          } else if (c == ',') {
            key_context = !open.empty() && open.back() == 't';
          } else if (c == '\n') {
            key_context = open.empty();
          }
          last = c;
        }
        break;
      case In::kComment:
        if (c == '\n') {
          in = In::kCode;
          last = '\n';
          key_context = open.empty();
        }
        break;
      case In::kBasic:
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in = In::kCode;
          last = '"';
        } else if (c == '\n') {
          return std::nullopt;  // a single-line string never spans lines
        }
        break;
      case In::kLiteral:
        if (c == '\'') {
          in = In::kCode;
          last = '\'';
        } else if (c == '\n') {
          return std::nullopt;
        }
        break;
      case In::kMultiBasic:
      case In::kMultiLiteral: {
        char q = in == In::kMultiBasic ? '"' : '\'';
        if (in == In::kMultiBasic && c == '\\') {
          size_t j = i + 1;
          while (j < t.size() && (t[j] == ' ' || t[j] == '\t')) ++j;
          if (j < t.size() && nonAscii(t[j])) return std::nullopt;
          size_t k = lineBreakAt(t, j);
          if (k == 0) {
            i = j > i + 1 ? j - 1 : i + 1;  // a plain escape skips one character
            break;
          }
          // The white space that a line-ending backslash drops, as the reader sees it.
          while (true) {
            uint32_t cp = 0;
            size_t n = 0;
            if (k < t.size() && (t[k] == ' ' || t[k] == '\t')) {
              ++k;
            } else if (size_t next = lineBreakAt(t, k)) {
              k = next;
            } else if (k < t.size() && nonAscii(t[k]) &&
                       (n = platform::Utf8SequenceLength(t, k, cp)) != 0 && readerBlank(cp)) {
              k += n;
            } else {
              break;
            }
          }
          if (chain_end != i) chain_from = i;
          chain_end = k;
          if (k < t.size() && nonAscii(t[k])) {
            mended.append(t.substr(copied, chain_from - copied));
            copied = k;
          }
          i = k - 1;
          break;
        }
        if (c == q) {
          size_t n = run(i, q);
          if (n >= 3) {
            // Up to two quotes before the closing three belong to the string.
            i += 2 + std::min<size_t>(n - 3, 2);
            in = In::kCode;
            last = q;
          } else {
            i += n - 1;
          }
        }
        break;
      }
    }
  }
  if (copied == 0) return std::string(t);
  mended.append(t.substr(copied));
  return mended;
}

}  // namespace quarl
