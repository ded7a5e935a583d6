#include "quarl/toml_guard.h"

#include <algorithm>

namespace quarl {
namespace {

// The index just past a line break ("\n" or "\r\n") at t[i], or 0 when none is there.
size_t lineBreakAt(std::string_view t, size_t i) {
  if (i < t.size() && t[i] == '\n') return i + 1;
  if (i + 1 < t.size() && t[i] == '\r' && t[i + 1] == '\n') return i + 2;
  return 0;
}

bool nonAscii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// The number of characters q in a row from t[i].
size_t runOf(std::string_view t, size_t i, char q) {
  size_t n = 0;
  while (i + n < t.size() && t[i + n] == q) ++n;
  return n;
}

// Where the white space that a line-ending backslash drops ends, from the index k just past its
// line break: TOML drops spaces, tabs and line breaks there, and nothing else.
size_t droppedWhiteSpaceEnd(std::string_view t, size_t k) {
  while (true) {
    if (k < t.size() && (t[k] == ' ' || t[k] == '\t')) {
      ++k;
    } else if (size_t next = lineBreakAt(t, k)) {
      k = next;
    } else {
      return k;
    }
  }
}

// One pass over a text, a character at a time. Each step takes the index of the character it
// looks at, may move it to the last character it consumed, and returns false when the text
// must not reach the reader.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  std::optional<std::string> run() {
    // The reader skips a byte-order mark at the start.
    size_t begin = t_.starts_with("\xef\xbb\xbf") ? 3 : 0;
    for (size_t i = begin; i < t_.size(); ++i) {
      if (!step(i)) return std::nullopt;
    }
    if (copied_ == 0) return std::string(t_);
    mended_.append(t_.substr(copied_));
    return std::move(mended_);
  }

 private:
  enum class In { kCode, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral };

  bool step(size_t& i) {
    switch (in_) {
      case In::kCode:
        return code(i);
      case In::kComment:
        comment(t_[i]);
        return true;
      case In::kBasic:
        return basic(i);
      case In::kLiteral:
        return literal(t_[i]);
      case In::kMultiBasic:
      case In::kMultiLiteral:
        return multiLine(i);
    }
    return true;
  }

  // A character of code: outside strings and comments.
  bool code(size_t& i) {
    char c = t_[i];
    auto uc = static_cast<unsigned char>(c);
    if (nonAscii(c) || uc == 0x7F || (uc < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
      return false;
    }
    if (bare_) {
      if (std::string_view(" \t\r\n,]}#").find(c) == std::string_view::npos) {
        if (c == '"' || c == '\'') return false;
        last_ = c;
        return true;
      }
      bare_ = false;
    }
    if (!key_context_ && std::string_view(" \t\r\n#\"'[]{},=").find(c) == std::string_view::npos) {
      bare_ = true;
      last_ = c;
      return true;
    }
    if (c == '#') {
      in_ = In::kComment;
    } else if (c == '"' || c == '\'') {
      return openString(i);
    } else if (c == '[' && key_context_ && last_ == '\n' && i + 1 < t_.size() && t_[i + 1] == '[') {
      // "[[" at a line's start opens the header of an array of tables: its name is a key
      ++i;
      last_ = '[';
    } else if (c != ' ' && c != '\t' && c != '\r') {
      punctuation(c);
      last_ = c;
    }
    return true;
  }

  // A quote in code, which opens a string where a key or value may begin.
  bool openString(size_t& i) {
    char c = t_[i];
    std::string_view openers = key_context_ ? "=[,{.\n" : "=[,{\n";
    if (openers.find(last_) == std::string_view::npos) return false;
    bool multi = runOf(t_, i, c) >= 3;
    in_ = c == '"' ? (multi ? In::kMultiBasic : In::kBasic)
                   : (multi ? In::kMultiLiteral : In::kLiteral);
    if (multi) i += 2;
    return true;
  }

  // What a character of code that is not a blank tells of where keys may stand.
  void punctuation(char c) {
    if (c == '=') {
      key_context_ = false;
    } else if (c == '{') {
      open_.push_back('t');
      key_context_ = true;
    } else if (c == '[') {
      if (key_context_ && last_ == '\n') {
        // a table header: its name is a key
      } else {
        open_.push_back('a');
        key_context_ = false;
      }
    } else if (c == ']' || c == '}') {
      if (!open_.empty()) open_.pop_back();
    } else if (c == ',') {
      key_context_ = !open_.empty() && open_.back() == 't';
    } else if (c == '\n') {
      key_context_ = open_.empty();
    }
  }

  void comment(char c) {
    if (c == '\n') {
      in_ = In::kCode;
      last_ = '\n';
      key_context_ = open_.empty();
    }
  }

  bool basic(size_t& i) {
    char c = t_[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      in_ = In::kCode;
      last_ = '"';
    } else if (c == '\n') {
      return false;  // a single-line string never spans lines
    }
    return true;
  }

  bool literal(char c) {
    if (c == '\'') {
      in_ = In::kCode;
      last_ = '\'';
    } else if (c == '\n') {
      return false;
    }
    return true;
  }

  bool multiLine(size_t& i) {
    char c = t_[i];
    char q = in_ == In::kMultiBasic ? '"' : '\'';
    if (in_ == In::kMultiBasic && c == '\\') return multiLineEscape(i);
    if (c == q) {
      size_t n = runOf(t_, i, q);
      if (n >= 3) {
        // Up to two quotes before the closing three belong to the string.
        i += 2 + std::min<size_t>(n - 3, 2);
        in_ = In::kCode;
        last_ = q;
      } else {
        i += n - 1;
      }
    }
    return true;
  }

  // A backslash in a multi-line basic string.
  bool multiLineEscape(size_t& i) {
    size_t j = i + 1;
    while (j < t_.size() && (t_[j] == ' ' || t_[j] == '\t')) ++j;
    if (j < t_.size() && nonAscii(t_[j])) return false;
    size_t k = lineBreakAt(t_, j);
    if (k == 0) {
      i = j > i + 1 ? j - 1 : i + 1;  // a plain escape skips one character
      return true;
    }
    k = droppedWhiteSpaceEnd(t_, k);
    if (chain_end_ != i) chain_from_ = i;
    chain_end_ = k;
    if (k < t_.size() && nonAscii(t_[k])) {
      mended_.append(t_.substr(copied_, chain_from_ - copied_));
      copied_ = k;
    }
    i = k - 1;
    return true;
  }

  std::string_view t_;
  In in_ = In::kCode;
  char last_ = '\n';  // the last character of code that is not a blank or tab
  // Whether a key may stand here (a dot then joins dotted keys, not a number's fraction), and
  // the open arrays ('a') and inline tables ('t').
  bool key_context_ = true;
  bool bare_ = false;  // inside a bare value (number, boolean, date), which only a terminator ends
  std::string open_;
  std::string mended_;  // the text before `copied_`, without dropped white space
  size_t copied_ = 0;
  // Line-ending backslashes in a row, each white space run ending at the next backslash, drop
  // as one: the first of them, and where the last one's white space ends.
  size_t chain_from_ = 0, chain_end_ = std::string_view::npos;
};

}  // namespace

std::optional<std::string> TextForTomlReader(std::string_view t) {
  // Dropping a line-ending backslash with its white space can bring a backslash kept before it
  // up to a non-ASCII character, so a mended text is scanned again. Each mend makes the text
  // shorter, so this ends.
  std::string text(t);
  for (;;) {
    std::optional<std::string> mended = Scanner(text).run();
    if (!mended || *mended == text) return mended;
    text = std::move(*mended);
  }
}

}  // namespace quarl
