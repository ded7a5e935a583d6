// What the suite writes decodes back to what it was given: a JSON string of any bytes reads as
// those bytes with invalid UTF-8 replaced by U+FFFD, and maps of any byte-string keys written
// as the stored buffer and pending challenges read back, through the state loader, as the same
// maps after that replacement. Every written text is escaped for safe embedding.
#include <fmt/format.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "platform/text/json_writer.h"
#include "platform/time/rfc3339.h"
#include "repository/queries.h"
#include "snagwell/internal/sorted_entries.h"
#include "snagwell/internal/state.h"
#include "state_db.h"

namespace {

// A readable time built from the input (years 0000-9999, any fraction and offset).
platform::time::Time consumeTime(FuzzedDataProvider& in) {
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}{}{:02}:{:02}",
                  in.ConsumeIntegralInRange(0, 9999), in.ConsumeIntegralInRange(1, 12),
                  in.ConsumeIntegralInRange(1, 28), in.ConsumeIntegralInRange(0, 23),
                  in.ConsumeIntegralInRange(0, 59), in.ConsumeIntegralInRange(0, 59),
                  in.ConsumeIntegralInRange(0, 999999999), in.ConsumeBool() ? '+' : '-',
                  in.ConsumeIntegralInRange(0, 23), in.ConsumeIntegralInRange(0, 59));
  auto t = platform::time::ParseRFC3339(text);
  if (!t) std::abort();
  return *t;
}

void checkString(std::string_view text) {
  std::string out;
  platform::text::json::AppendString(out, text);
  if (!SafelyEscaped(out)) std::abort();
  simdjson::dom::parser parser;
  std::string_view decoded;
  if (parser.parse(out).get(decoded) || decoded != ReplaceInvalidUtf8(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkString(std::string_view(reinterpret_cast<const char*>(data), size));

  FuzzedDataProvider in(data, size);
  snagwell::Deltas buffer;
  snagwell::PendingSet pending;
  while (in.remaining_bytes() > 0) {
    std::string key = in.ConsumeRandomLengthString(64);
    if (in.ConsumeBool()) {
      buffer[key] = in.ConsumeIntegral<int64_t>();
    } else {
      std::string ip = in.ConsumeRandomLengthString(64);
      pending[key] = {ip, consumeTime(in)};
    }
  }

  // Keys that read the same after the replacement collapse onto the last of them in byte
  // order, as the written members come in that order.
  std::map<std::string, int64_t> want_buffer;
  for (const auto* e : snagwell::internal::sortedEntries(buffer))
    want_buffer[ReplaceInvalidUtf8(e->first)] = e->second;
  std::map<std::string, snagwell::PendingChallenge> want_pending;
  for (const auto* e : snagwell::internal::sortedEntries(pending)) {
    want_pending[ReplaceInvalidUtf8(e->first)] = {ReplaceInvalidUtf8(e->second.IP),
                                                  e->second.IssuedAt};
  }

  std::string buffer_text = snagwell::internal::encodeBuffer(buffer);
  auto pending_text = snagwell::internal::encodePending(pending);
  if (!pending_text || !SafelyEscaped(buffer_text) || !SafelyEscaped(*pending_text)) std::abort();

  quarl::StateDB& db = FuzzStateDB();
  auto q = repository::New(*db);
  if (!q.UpsertSnagwellMeta("snagwell_offset", "") ||
      !q.UpsertSnagwellMeta("snagwell_file_id", "") ||
      !q.UpsertSnagwellMeta("snagwell_pending", *pending_text) ||
      !q.UpsertSnagwellMeta("snagwell_buffer", buffer_text)) {
    std::abort();
  }
  auto state = snagwell::internal::loadState(*db);
  if (!state) std::abort();
  if (state->Buffer.size() != want_buffer.size() || state->Pending.size() != want_pending.size()) {
    std::abort();
  }
  for (const auto& [key, value] : want_buffer) {
    auto it = state->Buffer.find(key);
    if (it == state->Buffer.end() || it->second != value) std::abort();
  }
  for (const auto& [key, value] : want_pending) {
    auto it = state->Pending.find(key);
    if (it == state->Pending.end() || !(it->second == value)) std::abort();
  }
  return 0;
}
