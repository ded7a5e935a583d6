// Parsing builds a tree of nodes (text, field, dot, if, range) once; rendering walks it twice,
// first to measure the output and then to write it into a buffer reserved to that size.
#include "platform/text/template.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/base/log.h"

namespace platform::text {

// Keeps a view of the text, not a copy.
Value Value::Text(std::string_view text) {
  Value v;
  v.kind_ = Kind::kText;
  v.text_ = text;
  return v;
}

// The separator goes in text_, which a kJoined value does not otherwise use.
Value Value::Joined(Items pieces, std::string_view separator) {
  Value v;
  v.kind_ = Kind::kJoined;
  v.text_ = separator;
  v.items_ = std::move(pieces);
  return v;
}

Value Value::List(Items items) {
  Value v;
  v.kind_ = Kind::kList;
  v.items_ = std::move(items);
  return v;
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits an action on blanks, so " if .A " gives {"if", ".A"}; an action of blanks only gives no
// words and is reported as unsupported.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// ".Name" with Name made of letters, digits and underscores.
bool isFieldRef(std::string_view w) {
  // A lone "." is the range item, not a field, so the name needs at least one character.
  if (w.size() < 2 || w[0] != '.') return false;
  return std::all_of(w.begin() + 1, w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

// Counts in the first pass; in the second copies into the sized buffer, never past its end.
// It counts on past the end, so a second pass that yields more (or less) than the first shows
// in `size`. When streaming, `out` is a window of `capacity` bytes handed to `emit` each time
// it fills; once `emit` declines, the rest is dropped.
struct Template::Sink {
  char* out = nullptr;  // null while measuring
  size_t capacity = 0;  // bytes available at out
  size_t size = 0;
  const std::function<bool(std::string_view)>* emit = nullptr;  // set when streaming
  bool stopped = false;                                         // emit declined

  // When measuring, out is null and only size grows. When writing, the copy is clipped to the room
  // left while size still grows by the full length: with capacity 8 and size 6, putting 4 bytes
  // copies 2 and leaves size at 10, which Render then sees as a mismatch.
  void Put(std::string_view s) {
    if (emit != nullptr) {
      stream(s);
      return;
    }
    if (out != nullptr && size < capacity) {
      std::memcpy(out + size, s.data(), std::min(s.size(), capacity - size));
    }
    size += s.size();
  }
  void Flush() {
    // Hands over the filled part of the window; once emit has declined, stopped stays set and
    // nothing more is handed over. size is reset either way, so the window fills again from its
    // start.
    if (!stopped && size > 0) stopped = !(*emit)(std::string_view(out, size));
    size = 0;
  }

 private:
  void stream(std::string_view s) {
    while (!s.empty() && !stopped) {
      // A full window is flushed and size reset at once, so n is at least one byte whenever the
      // loop runs.
      size_t n = std::min(s.size(), capacity - size);
      std::memcpy(out + size, s.data(), n);
      size += n;
      s.remove_prefix(n);
      if (size == capacity) Flush();
    }
  }
};

Error Template::fail(int line, std::string_view what) const {
  return Error(fmt::format("template: {}:{}: {}", name_, line, what));
}

Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  Template t;
  t.name_ = std::string(name);
  // The open if/range nodes; the innermost is last. nodes_ is the outermost level.
  std::vector<std::vector<Node>*> stack{&t.nodes_};
  std::vector<int> open_lines;
  int line = 1;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    // With no "{{" left, npos as the length takes the rest of the text.
    std::string_view chunk = text.substr(pos, open == std::string_view::npos ? open : open - pos);
    if (!chunk.empty())
      stack.back()->push_back(Node{Node::Kind::kText, std::string(chunk), line, {}});
    // Counting the chunk's line breaks first makes line the line on which the "{{" stands, as
    // errors report it.
    line += static_cast<int>(std::count(chunk.begin(), chunk.end(), '\n'));
    if (open == std::string_view::npos) break;
    size_t close = text.find("}}", open + 2);
    // Reported at the line of the opening "{{".
    if (close == std::string_view::npos) return Fail(t.fail(line, "unclosed action"));
    std::string_view action = text.substr(open + 2, close - open - 2);
    std::vector<std::string_view> w = words(action);
    if (w.size() == 1 && w[0] == ".") {
      stack.back()->push_back(Node{Node::Kind::kDot, "", line, {}});
    } else if (w.size() == 1 && isFieldRef(w[0])) {
      stack.back()->push_back(Node{Node::Kind::kField, std::string(w[0].substr(1)), line, {}});
    } else if (w.size() == 2 && (w[0] == "if" || w[0] == "range") && isFieldRef(w[1])) {
      Node::Kind kind = w[0] == "if" ? Node::Kind::kIf : Node::Kind::kRange;
      stack.back()->push_back(Node{kind, std::string(w[1].substr(1)), line, {}});
      // Only the innermost vector is appended to, so the outer vectors do not reallocate while a
      // pointer into one of their elements sits on the stack.
      stack.push_back(&stack.back()->back().body);
      open_lines.push_back(line);
    } else if (w.size() == 1 && w[0] == "end") {
      // Only the outermost level is on the stack, so no if or range is open.
      if (stack.size() == 1) return Fail(t.fail(line, "unexpected {{end}}"));
      stack.pop_back();
      open_lines.pop_back();
    } else {
      return Fail(t.fail(line, fmt::format("unsupported action \"{}\"", action)));
    }
    // Line breaks inside the action count too, so later actions keep their true line.
    line += static_cast<int>(std::count(action.begin(), action.end(), '\n'));
    pos = close + 2;
  }
  // Names the line of the innermost if or range left open.
  if (stack.size() > 1) return Fail(t.fail(open_lines.back(), "unexpected EOF, missing {{end}}"));
  return t;
}

Template Template::MustParse(std::string_view name, std::string_view text) {
  auto t = Parse(name, text);
  if (!t) log::Fatal(t.error().message());
  return std::move(*t);
}

// Walks one level of nodes, recursing into if and range bodies; dot is the current range item, or
// null outside any range, and an if body keeps the dot it was given.
Status Template::renderNodes(const std::vector<Node>& nodes, std::span<const Field> data,
                             const std::string_view* dot, Sink& sink) const {
  for (const Node& n : nodes) {
    if (n.kind == Node::Kind::kText) {
      sink.Put(n.text);
      continue;
    }
    if (n.kind == Node::Kind::kDot) {
      if (dot == nullptr) return Fail(fail(n.line, "{{.}} outside range"));
      sink.Put(*dot);
      continue;
    }
    // Fields are looked up by name on every visit, in both passes; the first field with the name
    // wins.
    auto field =
        std::find_if(data.begin(), data.end(), [&](const Field& f) { return f.name == n.text; });
    if (field == data.end()) return Fail(fail(n.line, fmt::format("no field {}", n.text)));
    const Value& v = field->value;
    switch (n.kind) {
      case Node::Kind::kField:
        if (v.kind_ == Value::Kind::kText) {
          sink.Put(v.text_);
        } else if (v.kind_ == Value::Kind::kJoined) {
          // The separator goes only between pieces, and the loop stops early once a stream has
          // been declined.
          for (size_t i = 0; i < v.items_.size() && !sink.stopped; ++i) {
            if (i > 0) sink.Put(v.text_);
            sink.Put(v.items_[i]);
          }
        } else {
          return Fail(fail(n.line, fmt::format("field {} is a list", n.text)));
        }
        break;
      case Node::Kind::kIf: {
        bool truth = false;
        if (v.kind_ == Value::Kind::kText) {
          truth = !v.text_.empty();
        } else if (v.kind_ == Value::Kind::kList) {
          truth = !v.items_.empty();
        } else {
          // A joined text is non-empty when it has two or more pieces and a non-empty separator,
          // or any non-empty piece: {"", ""} joined by ", " is true, while one empty piece, or
          // empty pieces joined by "", is false.
          truth = v.items_.size() > 1 && !v.text_.empty();
          for (size_t i = 0; i < v.items_.size() && !truth; ++i) truth = !v.items_[i].empty();
        }
        if (truth) {
          if (auto s = renderNodes(n.body, data, dot, sink); !s) return s;
        }
        break;
      }
      case Node::Kind::kRange:
        if (v.kind_ != Value::Kind::kList) {
          return Fail(
              fail(n.line, fmt::format("range over field {}, which is not a list", n.text)));
        }
        // Each item is held in a local view for its iteration, and dot points at it while the body
        // renders.
        for (size_t i = 0; i < v.items_.size() && !sink.stopped; ++i) {
          std::string_view item = v.items_[i];
          if (auto s = renderNodes(n.body, data, &item, sink); !s) return s;
        }
        break;
      default:
        break;
    }
  }
  return {};
}

Status Template::Render(std::span<const Field> data, std::string& out) const {
  // Cleared first, so out is empty on every failure path.
  out.clear();
  Sink measure;
  // The measuring sink has no buffer; only its size is used.
  if (auto s = renderNodes(nodes_, data, nullptr, measure); !s) return s;
  std::string buffer;
  Status status;
  size_t written = 0;
  // The callback's return value becomes the buffer's final size, so returning 0 on a render error
  // or a size mismatch leaves buffer empty.
  buffer.resize_and_overwrite(measure.size, [&](char* p, size_t n) {
    // out set and emit unset, so this sink copies into the buffer.
    Sink write{p, n, 0};
    status = renderNodes(nodes_, data, nullptr, write);
    written = write.size;
    return status && written == n ? n : 0;
  });
  if (!status) return status;
  // The fields' texts changed between the two passes: neither pass's output can be trusted.
  if (written != measure.size) {
    return Fail(
        Error(fmt::format("template: {}: fields changed while rendering: measured {} "
                          "bytes, then rendered {}",
                          name_, measure.size, written)));
  }
  out = std::move(buffer);
  return {};
}

Status Template::Stream(std::span<const Field> data,
                        const std::function<bool(std::string_view)>& emit) const {
  // The window is left uninitialized; only filled bytes are ever handed to emit.
  auto window = std::make_unique_for_overwrite<char[]>(kStreamWindow);
  Sink sink{window.get(), kStreamWindow, 0, &emit};
  // On a fault this returns before the final flush, so only windows filled before the fault reach
  // emit.
  if (auto s = renderNodes(nodes_, data, nullptr, sink); !s) return s;
  // Hands over the last, partly filled window; nothing is emitted when the output ended on a
  // window boundary or emit already declined.
  sink.Flush();
  return {};
}

}  // namespace platform::text
