// Reading JSON documents into records, with the suite's matching rules: a key matches a field
// name exactly or, failing that, without regard to ASCII letter case; unknown keys are ignored;
// null leaves the field as it was; a value of the wrong type fails the whole document; the
// text must hold exactly one value. Text that is not valid UTF-8 and \u escapes of lone
// surrogates are read as U+FFFD, as lenient JSON decoders read them.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::text::json {

using Element = simdjson::dom::element;

// Parses `text`, which must hold exactly one JSON value with only white space around it.
// Bytes that are not part of valid UTF-8 and \u escapes of lone surrogates read as U+FFFD.
// The element lives as long as `parser` is not reused.
Result<Element> Parse(simdjson::dom::parser& parser, std::string_view text);

// Whether a parse that failed with `error` may succeed on ReplaceInvalidText of its input:
// simdjson refuses text that is not valid UTF-8 and escapes of lone surrogates outright.
bool IsTextError(simdjson::error_code error);

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD and, inside
// strings, every \u escape of a surrogate that is not half of an escaped pair replaced by
// \ufffd. Valid UTF-8 and valid escapes are kept as they are.
std::string ReplaceInvalidText(std::string_view text);

// One field of a record: its JSON name and how to decode a (non-null) value into it.
struct Field {
  std::string_view name;
  std::function<Status(Element)> decode;
};

// Decodes an object member by member, in document order: each key goes to the field whose
// name equals it, else to the first whose name equals it without regard to case. A later
// member for the same field overwrites the earlier one. Null values are skipped. `what` names
// the record in type errors. A null `value` decodes nothing; a non-object fails.
Status DecodeObject(Element value, std::string_view what, std::initializer_list<Field> fields);

// Scalar decoders for use in Field::decode. `what` names the field in the error text.
Status DecodeBool(Element value, std::string_view what, bool& out);
Status DecodeString(Element value, std::string_view what, std::string& out);
// Integers only: a fraction, an exponent or a value outside the 64-bit range fails.
Status DecodeInt64(Element value, std::string_view what, int64_t& out);
// An array of texts; null elements become empty texts. A null `value` leaves `out` as it is.
Status DecodeStringArray(Element value, std::string_view what, std::vector<std::string>& out);

// The JSON type name of a value ("string", "number", "bool", "array", "object", "null").
std::string_view TypeName(Element value);

// "json: cannot unmarshal <type> into <what> of type <want>".
Error TypeError(Element value, std::string_view what, std::string_view want);

}  // namespace platform::text::json
