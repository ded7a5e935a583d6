// The collector state as four rows of snagwell_meta. A load reads them in one read
// transaction and a save writes all four in one transaction, so a load always sees the rows of
// one save, even while another run saves, and a failed save leaves the previous state.
#include "snagwell/internal/state.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "platform/base/gcc_warnings.h"
#include "platform/base/strings.h"
#include "platform/text/json.h"
#include "platform/text/json_writer.h"
#include "platform/time/rfc3339.h"
#include "repository/queries.h"
#include "snagwell/internal/sorted_entries.h"

namespace snagwell::internal {
namespace {

namespace json = platform::text::json;

constexpr std::string_view kOffsetKey = "snagwell_offset";
constexpr std::string_view kFileIDKey = "snagwell_file_id";
constexpr std::string_view kPendingKey = "snagwell_pending";
constexpr std::string_view kBufferKey = "snagwell_buffer";

// A signed decimal integer: an optional sign, then digits only.
platform::Result<int64_t> parseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return platform::Fail("invalid syntax");
  }
  // Parsed with its sign so that the lowest value fits.
  // GCC 12 warns wrongly about the operator+ here (see platform/base/gcc_warnings.h).
  SUITE_GCC_RESTRICT_FALSE_POSITIVE_BEGIN
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  SUITE_GCC_RESTRICT_FALSE_POSITIVE_END
  int64_t value = 0;
  auto [end, ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec == std::errc::result_out_of_range) return platform::Fail("value out of range");
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) {
    return platform::Fail("invalid syntax");
  }
  return value;
}

// The text a save writes for an empty map; it decodes to no entries, so it needs no parser.
constexpr std::string_view kEmptyObject = "{}";

// Reads a JSON string at `text` that holds printable ASCII only, without escapes, and moves
// past it; false for anything else.
bool takePlainString(std::string_view& text, std::string_view& out) {
  if (text.empty() || text[0] != '"') return false;
  for (size_t i = 1; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      out = text.substr(1, i - 1);
      text.remove_prefix(i + 1);
      return true;
    }
    if (c < 0x20 || c >= 0x7f || c == '\\') return false;
  }
  return false;
}

bool takeText(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

// The pending set as a save writes it, {"ID":{"ip":"IP","issued_at":"TIME"},...}, read
// without the JSON reader when every string is plain ASCII without escapes. False (with
// `out` in any state) for every other text, which the JSON reader then decodes, so the
// outcome is the same either way.
bool decodeCompactPending(std::string_view text, PendingSet& out) {
  if (!takeText(text, "{")) return false;
  if (takeText(text, "}")) return text.empty();
  for (;;) {
    std::string_view id, ip, issued;
    if (!takePlainString(text, id) || !takeText(text, R"(:{"ip":)") || !takePlainString(text, ip) ||
        !takeText(text, R"(,"issued_at":)") || !takePlainString(text, issued) ||
        !takeText(text, "}")) {
      return false;
    }
    auto t = platform::time::ParseRFC3339(issued);
    if (!t) return false;
    out.insert_or_assign(std::string(id), PendingChallenge{std::string(ip), *t});
    if (takeText(text, "}")) return text.empty();
    if (!takeText(text, ",")) return false;
  }
}

platform::Status decodePending(std::string_view text, PendingSet& out) {
  if (text == kEmptyObject) return {};
  if (decodeCompactPending(text, out)) return {};
  out.clear();
  simdjson::dom::parser parser;
  auto root = json::Parse(parser, text);
  if (!root) return platform::Fail(root.error());
  if (root->is_null()) return {};
  if (!root->is_object()) {
    return platform::Fail(json::TypeError(*root, "value", "map[string]PendingChallenge"));
  }
  for (auto member : simdjson::dom::object(*root)) {
    PendingChallenge p;
    auto status = json::DecodeObject(
        member.value, "PendingChallenge",
        {{"ip",
          [&](json::Element v) { return json::DecodeString(v, "PendingChallenge.ip", p.IP); }},
         {"issued_at", [&](json::Element v) -> platform::Status {
            if (!v.is_string()) return platform::Fail("issued_at: the time is not a JSON string");
            auto t = platform::time::ParseRFC3339(std::string_view(v.get_string().value_unsafe()));
            if (!t) return platform::Fail(t.error());
            p.IssuedAt = *t;
            return {};
          }}});
    if (!status) return status;
    out.insert_or_assign(std::string(member.key), std::move(p));
  }
  return {};
}

platform::Status decodeBuffer(std::string_view text, Deltas& out) {
  if (text == kEmptyObject) return {};
  simdjson::dom::parser parser;
  auto root = json::Parse(parser, text);
  if (!root) return platform::Fail(root.error());
  if (root->is_null()) return {};
  if (!root->is_object())
    return platform::Fail(json::TypeError(*root, "value", "map[string]int64"));
  for (auto member : simdjson::dom::object(*root)) {
    int64_t value = 0;
    if (auto s = json::DecodeInt64(member.value, "value", value); !s) return s;
    out.insert_or_assign(std::string(member.key), value);
  }
  return {};
}

}  // namespace

platform::Result<std::string> encodePending(const PendingSet& pending) {
  std::string out;
  out.reserve(pending.size() * 96 + 2);
  json::Writer w(out);
  w.BeginObject();
  for (const auto* entry : sortedEntries(pending)) {
    w.Key(entry->first);
    w.BeginObject();
    w.Key("ip");
    w.String(entry->second.IP);
    w.Key("issued_at");
    w.String(platform::time::FormatRFC3339(entry->second.IssuedAt));
    w.EndObject();
  }
  w.EndObject();
  return out;
}

std::string encodeBuffer(const Deltas& buffer) {
  std::string out;
  out.reserve(buffer.size() * 24 + 2);
  json::Writer w(out);
  w.BeginObject();
  for (const auto* entry : sortedEntries(buffer)) {
    w.Key(entry->first);
    w.Int(entry->second);
  }
  w.EndObject();
  return out;
}

platform::Result<std::string> getMeta(platform::sql::Queryer& db, std::string_view key) {
  auto value = repository::New(db).GetSnagwellMeta(key);
  if (!value) {
    if (value.error().kind() == platform::ErrorKind::kNoRows) return std::string();
    return platform::Fail(value.error());
  }
  return value;
}

namespace {

// The four reads of a load, in order, on one transaction.
platform::Result<State> readState(platform::sql::Queryer& db) {
  State state;
  auto offset = getMeta(db, kOffsetKey);
  if (!offset) return platform::Fail(offset.error());
  if (!offset->empty()) {
    auto parsed = parseInt64(*offset);
    if (!parsed) {
      return platform::Fail(platform::Error::WithCause(
          fmt::format("parse stored offset {}: {}", platform::Quote(*offset),
                      parsed.error().message()),
          parsed.error()));
    }
    state.Offset = *parsed;
  }

  auto file_id = getMeta(db, kFileIDKey);
  if (!file_id) return platform::Fail(file_id.error());
  state.FileID = std::move(*file_id);

  auto pending = getMeta(db, kPendingKey);
  if (!pending) return platform::Fail(pending.error());
  if (!pending->empty()) {
    if (auto s = decodePending(*pending, state.Pending); !s) {
      return platform::Fail(platform::Wrap("parse stored pending challenges", s.error()));
    }
  }

  auto buffer = getMeta(db, kBufferKey);
  if (!buffer) return platform::Fail(buffer.error());
  if (!buffer->empty()) {
    if (auto s = decodeBuffer(*buffer, state.Buffer); !s) {
      return platform::Fail(platform::Wrap("parse stored buffered deltas", s.error()));
    }
  }
  return state;
}

}  // namespace

// Read one statement at a time, a save of an overlapping run could commit between two reads,
// and the old offset would be paired with that run's buffer: the same lines counted again on
// top of deltas that already hold them. The read transaction holds one snapshot (in rollback
// journal mode, a shared lock that makes such a save fail as busy instead).
platform::Result<State> loadState(platform::sql::DB& db) {
  auto tx = db.BeginTx();
  if (!tx) return platform::Fail(tx.error());
  auto state = readState(**tx);
  // Nothing was written, so ending the transaction either way keeps all there is.
  (void)(*tx)->Rollback();
  return state;
}

platform::Status saveState(platform::sql::DB& db, const State& state) {
  auto pending = encodePending(state.Pending);
  if (!pending) return platform::Fail(pending.error());
  std::string buffer = encodeBuffer(state.Buffer);
  const std::pair<std::string_view, std::string> rows[] = {
      {kOffsetKey, std::to_string(state.Offset)},
      {kFileIDKey, state.FileID},
      {kPendingKey, std::move(*pending)},
      {kBufferKey, std::move(buffer)},
  };

  auto tx = db.BeginTx();
  if (!tx) return platform::Fail(tx.error());
  repository::Queries q = repository::New(**tx);
  for (const auto& [key, value] : rows) {
    if (auto s = q.UpsertSnagwellMeta(key, value); !s) {
      (void)(*tx)->Rollback();
      return s;
    }
  }
  if (auto s = (*tx)->Commit(); !s) {
    (void)(*tx)->Rollback();
    return s;
  }
  return {};
}

}  // namespace snagwell::internal
