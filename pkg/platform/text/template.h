// A small text-template renderer for the generated configuration files. It knows the three
// constructs those files need: a field "{{ .Name }}", "{{ if .Name }}...{{ end }}" and
// "{{ range .Name }}...{{ . }}...{{ end }}". Text outside actions is emitted verbatim; nothing
// is escaped and no white space is trimmed.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::text {

// A list of texts, given by its size and an accessor, so a caller holding its texts in another
// form needs no vector of views. The texts must outlive the Render call.
class Items {
 public:
  Items() = default;
  Items(std::span<const std::string_view> texts)  // NOLINT: a span is a list as it stands
      : size_(texts.size()), at_([texts](size_t i) { return texts[i]; }) {}
  Items(size_t size, std::function<std::string_view(size_t)> at)
      : size_(size), at_(std::move(at)) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view operator[](size_t i) const { return at_(i); }

 private:
  size_t size_ = 0;
  std::function<std::string_view(size_t)> at_;
};

// The value of one field. Views only: the texts must outlive the Render call.
class Value {
 public:
  // A plain text.
  static Value Text(std::string_view text);
  // A text given as its pieces joined by `separator` (so a long list is not joined into a
  // copy first). It prints exactly as the joined text and is empty exactly when that is.
  static Value Joined(Items pieces, std::string_view separator);
  // A list of texts, for range.
  static Value List(Items items);

 private:
  friend class Template;
  enum class Kind { kText, kJoined, kList };
  Kind kind_ = Kind::kText;
  std::string_view text_;  // the text, or the separator of kJoined
  Items items_;
};

// One named field of the data record a template is rendered with.
struct Field {
  std::string_view name;
  Value value;
};

class Template {
 public:
  // Parses `text` with the action delimiters "{{" and "}}". Fails with
  // "template: NAME:LINE: ..." on an action it does not know, an unclosed action, an "end"
  // without its "if" or "range", or an "if" or "range" without its "end".
  static Result<Template> Parse(std::string_view name, std::string_view text);

  // Parse for a text fixed in the program: a failure is logged and ends the process at once.
  static Template MustParse(std::string_view name, std::string_view text);

  // Renders the template with the fields into `out` (which is replaced), sized in advance so
  // the buffer is allocated once. Fails with "template: NAME:LINE: ..." when a field is
  // missing, a list is printed or a text is ranged over, and with "template: NAME: fields
  // changed while rendering: ..." when the fields yield another size on the writing pass than
  // on the measuring one; `out` is then left empty.
  Status Render(std::span<const Field> data, std::string& out) const;

  // Renders the template with the fields in pieces of at most kStreamWindow bytes, handed to
  // `emit` in order as they fill, so a long text is never held whole. When `emit` returns
  // false the rest is dropped and the call still succeeds. Fails as Render does on a missing
  // field, a printed list or a ranged-over text, after the pieces before the fault were given.
  Status Stream(std::span<const Field> data,
                const std::function<bool(std::string_view)>& emit) const;
  static constexpr size_t kStreamWindow = size_t{64} << 10;

 private:
  struct Node {
    enum class Kind { kText, kField, kDot, kIf, kRange } kind;
    std::string text;        // kText: the text; otherwise the field name
    int line = 1;            // where the action stands, for errors
    std::vector<Node> body;  // kIf, kRange
  };
  struct Sink;

  Status renderNodes(const std::vector<Node>& nodes, std::span<const Field> data,
                     const std::string_view* dot, Sink& sink) const;
  Error fail(int line, std::string_view what) const;

  std::string name_;
  std::vector<Node> nodes_;
};

}  // namespace platform::text
