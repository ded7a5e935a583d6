/*
 * Decodes JSON parsed by simdjson's DOM into caller-owned fields, reporting mismatches as "json:
 * cannot unmarshal X into Y of type Z". Parse yields the root element. DecodeObject walks its
 * members and passes each value to the decode callback of the matching Field. The scalar and array
 * decoders leave their output untouched on JSON null and fail through TypeError on any other type
 * they do not accept.
 */
#include "platform/json.h"

#include "platform/strings.h"

namespace platform::json {

using simdjson::dom::element_type;

// The returned element refers to the parser's storage, so it is usable only while that parser
// lives and has not parsed again. Trailing content such as "{} {}" and truncated input both come
// back as a failure carrying simdjson's message.
Result<Element> Parse(simdjson::dom::parser& parser, std::string_view text) {
  Element root;
  auto error = parser.parse(text.data(), text.size()).get(root);
  if (error) return Fail(std::string(simdjson::error_message(error)));
  return root;
}

// All three simdjson number kinds map to "number", so error text does not distinguish integers
// from doubles. Any type the switch does not list falls through to "value".
std::string_view TypeName(Element value) {
  switch (value.type()) {
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return "number";
    case element_type::STRING: return "string";
    case element_type::BOOL: return "bool";
    case element_type::NULL_VALUE: return "null";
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

// Null succeeds and writes nothing. Members with no matching field, or with a null value, are
// skipped. The first failing field decode stops the walk and its status is returned, with earlier
// fields already written. A key seen twice runs its decoder twice, so the later value wins:
// {"NAME":"a","name":"b"} leaves "b".
Status DecodeObject(Element value, std::string_view what, std::initializer_list<Field> fields) {
  if (value.is_null()) return {};
  if (!value.is_object()) return Fail(TypeError(value, what, "object"));
  for (auto member : simdjson::dom::object(value)) {
    std::string_view key = member.key;
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == key) { match = &f; break; }
    }
    // The ASCII case-insensitive search runs only when no field name matches exactly, so a key
    // such as "FLAG" still reaches the field "flag".
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (EqualFoldAscii(f.name, key)) { match = &f; break; }
      }
    }
    if (match == nullptr || member.value.is_null()) continue;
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
  // Only simdjson's INT64 kind is accepted. So 1.5 and 1e2 (parsed as doubles) fail, and so does
  // 9223372036854775808, which is one above INT64_MAX and parses as UINT64.
  if (value.type() != element_type::INT64) return Fail(TypeError(value, what, "int64"));
  out = int64_t(value.get_int64());
  return {};
}

Status DecodeStringArray(Element value, std::string_view what, std::vector<std::string>& out) {
  if (value.is_null()) return {};
  if (!value.is_array()) return Fail(TypeError(value, what, "[]string"));
  // Items collect in a local vector so that `out` is replaced only once every item has decoded. A
  // null item leaves `text` empty, so it becomes "".
  std::vector<std::string> items;
  for (Element item : simdjson::dom::array(value)) {
    std::string text;
    if (auto s = DecodeString(item, what, text); !s) return s;
    items.push_back(std::move(text));
  }
  out = std::move(items);
  return {};
}

}  // namespace platform::json
