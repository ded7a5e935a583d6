/*
 * Tests the template parser and renderer through render, which folds parse and render errors into
 * the returned string so one table holds both outputs and errors. A table covers each construct,
 * the truth rules for if and every error message with its line. ChangingTexts gives other texts on
 * the writing pass than on the measuring one, to show Render rejects a size mismatch. The last
 * test compares Stream with Render over an output of several windows, and checks a declined stream
 * and a fault.
 */
#include "platform/text/template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::text {
namespace {

// out starts non-empty so a failed Render that leaves anything behind is caught: the error then
// carries " (output left)".
std::string render(std::string_view text, std::span<const Field> data) {
  auto t = Template::Parse("t", text);
  if (!t) return "parse error: " + t.error().message();
  std::string out = "stale";
  auto s = t->Render(data, out);
  if (!s) return "render error: " + s.error().message() + (out.empty() ? "" : " (output left)");
  return out;
}

// The Items keep a span over texts, so the vector must outlive every render that reads it; each
// case's vectors are declared before the table.
Items items(const std::vector<std::string_view>& texts) {
  return Items(std::span<const std::string_view>(texts));
}

// Notable cases: single braces pass through; "0" is true for if; a joined value is true exactly
// when its joined text is non-empty, so two empty pieces joined by ", " are true but joined by ""
// are false; "{{-" is unsupported because "-" is read as a word.
TEST(TemplateTest, Constructs) {
  std::vector<std::string_view> two{"a", "b"};
  std::vector<std::string_view> none;
  std::vector<std::string_view> empties{"", ""};
  std::vector<std::string_view> one_empty{""};
  struct Case {
    std::string_view text;
    std::vector<Field> data;
    std::string want;
  } cases[] = {
      {"plain {x} } {", {}, "plain {x} } {"},
      {"[{{ .A }}]", {{"A", Value::Text("x y")}}, "[x y]"},
      {"[{{.A}}]", {{"A", Value::Text("")}}, "[]"},
      {"{{ .A }}{{ .A }}", {{"A", Value::Text("<&\">")}}, "<&\"><&\">"},
      {"{ {{ .E }} }", {{"E", Value::Joined(items(two), ", ")}}, "{ a, b }"},
      {"{{ if .E }}\nyes\n{{ end }}\n", {{"E", Value::Joined(items(two), ", ")}}, "\nyes\n\n"},
      {"{{ if .E }}\nyes\n{{ end }}\n", {{"E", Value::Joined(items(none), ", ")}}, "\n"},
      {"{{ if .E }}y{{ end }}", {{"E", Value::Joined(items(one_empty), ", ")}}, ""},
      {"{{ if .E }}y{{ end }}", {{"E", Value::Joined(items(empties), ", ")}}, "y"},
      {"{{ if .E }}y{{ end }}", {{"E", Value::Joined(items(empties), "")}}, ""},
      {"{{ if .A }}y{{ end }}", {{"A", Value::Text("0")}}, "y"},
      {"{{ if .L }}y{{ end }}", {{"L", Value::List(items(none))}}, ""},
      {"{{ range .L }}\t{{ . }} 1;\n{{ end }}}",
       {{"L", Value::List(items(two))}},
       "\ta 1;\n\tb 1;\n}"},
      {"{{ range .L }}\t{{ . }} 1;\n{{ end }}}", {{"L", Value::List(items(none))}}, "}"},
      {"{{ range .L }}{{ if .A }}{{ . }}{{ .A }}{{ end }}{{ end }}",
       {{"L", Value::List(items(two))}, {"A", Value::Text("!")}},
       "a!b!"},
      {"{{ .Missing }}", {}, "render error: template: t:1: no field Missing"},
      {"x\n{{ . }}", {}, "render error: template: t:2: {{.}} outside range"},
      {"{{ .L }}",
       {{"L", Value::List(items(two))}},
       "render error: template: t:1: field L is a list"},
      {"{{ range .A }}{{ end }}",
       {{"A", Value::Text("a")}},
       "render error: template: t:1: range over field A, which is not a list"},
      {"{{ .A ", {}, "parse error: template: t:1: unclosed action"},
      {"a\n{{ end }}", {}, "parse error: template: t:2: unexpected {{end}}"},
      {"{{ if .A }}\n", {}, "parse error: template: t:1: unexpected EOF, missing {{end}}"},
      {"{{ with .A }}{{ end }}",
       {},
       "parse error: template: t:1: unsupported action \" with .A \""},
      {"{{- .A }}", {}, "parse error: template: t:1: unsupported action \"- .A \""},
  };
  for (const auto& c : cases) {
    // The trace shows which template text failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(render(c.text, c.data), c.want);
  }
}

// Texts that read differently on the writing pass than on the measuring one: each text is read
// once per pass, so the calls past the first `first.size()` belong to the second pass.
struct ChangingTexts {
  // Relies on each text being read exactly once per pass: with two texts, calls 0 and 1 come from
  // the measuring pass and read first, calls 2 and 3 from the writing pass and read second.
  std::vector<std::string_view> first, second;
  size_t calls = 0;
  Items items() {
    return Items(first.size(),
                 [this](size_t i) { return calls++ < first.size() ? first[i] : second[i]; });
  }
};

// Expected sizes: "{ a, b }" is 8 bytes; with the long text the writing pass gives 2 + 1 + 2 +
// 4096 + 2 = 4103, and with an empty second piece 7. For the range, "a;\nb;\n" is 6 and the long
// first item gives 4096 + 2 + 3 = 4101.
TEST(TemplateTest, FieldsThatChangeBetweenPassesFail) {
  const std::string long_text(4096, 'x');
  struct Case {
    const char* name;
    std::string_view text;
    bool list;
    ChangingTexts texts;
    std::string want;
  } cases[] = {
      {"joined text grows",
       "{ {{ .E }} }",
       false,
       {{"a", "b"}, {"a", long_text}},
       "render error: template: t: fields changed while rendering: measured 8 bytes, then "
       "rendered 4103"},
      {"joined text shrinks",
       "{ {{ .E }} }",
       false,
       {{"a", "b"}, {"a", ""}},
       "render error: template: t: fields changed while rendering: measured 8 bytes, then "
       "rendered 7"},
      {"ranged item grows",
       "{{ range .E }}{{ . }};\n{{ end }}",
       true,
       {{"a", "b"}, {long_text, "b"}},
       "render error: template: t: fields changed while rendering: measured 6 bytes, then "
       "rendered 4101"},
  };
  // By reference, since the accessor captures a pointer to c.texts and advances its counter.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets fresh Items over its own texts, with calls still at zero.
    Items items = c.texts.items();
    Field data[] = {{"E", c.list ? Value::List(items) : Value::Joined(items, ", ")}};
    EXPECT_EQ(render(c.text, data), c.want);
  }
}

TEST(TemplateTest, StreamGivesTheRenderedTextInPieces) {
  // Twenty thousand items, each printed on its own range line and again inside the joined field,
  // yield an output of several windows.
  auto t = Template::Parse("t", "head\n{{ range .E }}\t{{ . }} 1;\n{{ end }}[{{ .J }}]\n");
  ASSERT_TRUE(t);
  std::vector<std::string> texts;
  texts.reserve(20000);
  for (int i = 0; i < 20000; ++i) texts.push_back("198.51." + std::to_string(i % 256) + ".1");
  std::vector<std::string_view> views(texts.begin(), texts.end());
  Field data[] = {{"E", Value::List(items(views))}, {"J", Value::Joined(items(views), ", ")}};
  std::string whole;
  ASSERT_TRUE(t->Render(data, whole));
  // More than three windows, so full pieces and a final partial one are both exercised.
  ASSERT_GT(whole.size(), 3 * Template::kStreamWindow);

  std::string joined;
  size_t pieces = 0;
  auto s = t->Stream(data, [&](std::string_view piece) {
    EXPECT_LE(piece.size(), Template::kStreamWindow);
    EXPECT_FALSE(piece.empty());
    joined.append(piece);
    ++pieces;
    return true;
  });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(joined, whole);
  // Every piece but the last fills the window, so the count is the size rounded up to whole
  // windows: 200000 bytes would give 4.
  EXPECT_EQ(pieces, (whole.size() + Template::kStreamWindow - 1) / Template::kStreamWindow);

  // Declined after the first piece: nothing more is given, and that is no failure.
  pieces = 0;
  // The first call makes pieces 1 and returns 1 < 1, which is false, so the stream stops after one
  // piece and still succeeds.
  EXPECT_TRUE(t->Stream(data, [&](std::string_view) { return ++pieces < 1; }));
  EXPECT_EQ(pieces, 1u);

  // A fault fails as it does in Render.
  Field missing[] = {{"E", Value::List(items(views))}};
  std::string unused;
  auto rendered = t->Render(missing, unused);
  auto streamed = t->Stream(missing, [](std::string_view) { return true; });
  ASSERT_FALSE(rendered);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().message(), rendered.error().message());
}

}  // namespace
}  // namespace platform::text
