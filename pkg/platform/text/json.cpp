/*
 * Reads JSON through simdjson's DOM parser and decodes its elements into caller-supplied fields.
 * Parse tries the text as given and, only when simdjson refuses it with a text error, parses it
 * again after ReplaceInvalidText has rewritten bad UTF-8 bytes and lone-surrogate escapes.
 * DecodeObject hands each matched member to its Field's decode function, usually one of the scalar
 * decoders here. Every decoder treats null as leaving its output untouched and builds its type
 * error through TypeName and TypeError.
 */
#include "platform/text/json.h"

#include "platform/base/strings.h"

namespace platform::text::json {

using simdjson::dom::element_type;

namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// The code unit of a "\uXXXX" escape at s[i], or -1 when there is none.
int32_t unicodeEscape(std::string_view s, size_t i) {
  if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  return platform::Hex4Value(s, i + 2);
}

}  // namespace

bool IsTextError(simdjson::error_code error) {
  return error == simdjson::UTF8_ERROR || error == simdjson::STRING_ERROR;
}

std::string ReplaceInvalidText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  // in_string tracks whether i lies inside a string literal, so surrogate escapes are rewritten
  // only there; an escaped quote never reaches the toggle below because the escape branch consumes
  // both of its bytes.
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (in_string && c == '\\') {
      int32_t unit = unicodeEscape(text, i);
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        int32_t low = unit < 0xDC00 ? unicodeEscape(text, i + 6) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(text.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
        continue;
      }
      // Any other escape: its second character can never end the string.
      out += c;
      ++i;
      if (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) out += text[i++];
      continue;
    }
    uint32_t cp = 0;
    size_t n = Utf8SequenceLength(text, i, cp);
    // A length of 0 is taken as a byte that starts no valid sequence; only that one byte is
    // replaced, and the next byte is tried afresh.
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    if (c == '"') in_string = !in_string;
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

Result<Element> Parse(simdjson::dom::parser& parser, std::string_view text) {
  Element root;
  auto error = parser.parse(text.data(), text.size()).get(root);
  // Only UTF-8 and string errors get a second try; any other error, or an error in the mended
  // text, comes back as simdjson's message.
  if (IsTextError(error)) {
    // The parser keeps its own copy of every string, so the mended text may go out of scope.
    std::string mended = ReplaceInvalidText(text);
    error = parser.parse(mended).get(root);
  }
  if (error) return Fail(std::string(simdjson::error_message(error)));
  return root;
}

std::string_view TypeName(Element value) {
  switch (value.type()) {
    case element_type::ARRAY:
      return "array";
    case element_type::OBJECT:
      return "object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      return "number";
    case element_type::STRING:
      return "string";
    case element_type::BOOL:
      return "bool";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

Error TypeError(Element value, std::string_view what, std::string_view want) {
  std::string message = "json: cannot unmarshal ";
  message += TypeName(value);
  message += " into ";
  message += what;
  message += " of type ";
  message += want;
  return Error(std::move(message));
}

Status DecodeObject(Element value, std::string_view what, std::initializer_list<Field> fields) {
  if (value.is_null()) return {};
  if (!value.is_object()) return Fail(TypeError(value, what, "object"));
  for (auto member : simdjson::dom::object(value)) {
    std::string_view key = member.key;
    const Field* match = nullptr;
    for (const Field& f : fields) {
      // Exact names are searched across all fields before any case-insensitive search, so with
      // fields "ID" then "id" the key "id" goes to "id" even though "ID" comes first.
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (EqualFoldAscii(f.name, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr || member.value.is_null()) continue;
    // The first failing field decode ends the object; fields decoded before it keep their new
    // values.
    if (auto s = match->decode(member.value); !s) return s;
  }
  return {};
}

Status DecodeBool(Element value, std::string_view what, bool& out) {
  if (value.is_null()) return {};
  if (!value.is_bool()) return Fail(TypeError(value, what, "bool"));
  out = bool(value.get_bool());
  return {};
}

Status DecodeString(Element value, std::string_view what, std::string& out) {
  if (value.is_null()) return {};
  if (!value.is_string()) return Fail(TypeError(value, what, "string"));
  out = std::string(std::string_view(value.get_string()));
  return {};
}

Status DecodeInt64(Element value, std::string_view what, int64_t& out) {
  if (value.is_null()) return {};
  // Only an element parsed as INT64 passes; one stored as UINT64 or DOUBLE fails with a type error
  // that calls it a number.
  if (value.type() != element_type::INT64) return Fail(TypeError(value, what, "int64"));
  out = int64_t(value.get_int64());
  return {};
}

Status DecodeStringArray(Element value, std::string_view what, std::vector<std::string>& out) {
  if (value.is_null()) return {};
  if (!value.is_array()) return Fail(TypeError(value, what, "[]string"));
  std::vector<std::string> items;
  for (Element item : simdjson::dom::array(value)) {
    std::string text;
    if (auto s = DecodeString(item, what, text); !s) return s;
    items.push_back(std::move(text));
  }
  // out is assigned only after every item has decoded, so a failing item leaves it unchanged.
  out = std::move(items);
  return {};
}

}  // namespace platform::text::json
