// A log window of any bytes: the chunk ends just past its last line feed (nothing consumed
// without one), every event has a challenge identifier, every text read is valid UTF-8, and
// each line reads the same alone as it does among the others.
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/env/env.h"
#include "snagwell/internal/log_reader.h"
#include "snagwell/log_reader.h"
#include "state_db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  simdjson::padded_string window(bytes);
  platform::env::Env& env = platform::env::DefaultEnv();
  snagwell::internal::Chunk chunk = snagwell::internal::processChunk(env, window);

  size_t lf = bytes.rfind('\n');
  const int64_t want = lf == std::string_view::npos ? 0 : static_cast<int64_t>(lf + 1);
  if (chunk.consumed != want) std::abort();

  for (const auto& e : chunk.events.items) {
    if (e.Challenge.empty()) std::abort();
    if (ReplaceInvalidUtf8(e.Challenge) != e.Challenge || ReplaceInvalidUtf8(e.IP) != e.IP) {
      std::abort();
    }
  }

  // Line by line, each in its own padded buffer.
  size_t next = 0;
  std::string_view rest = bytes.substr(0, static_cast<size_t>(want));
  while (!rest.empty()) {
    size_t end = rest.find('\n') + 1;
    simdjson::padded_string line(rest.substr(0, end));
    snagwell::EventList alone = snagwell::ParseLog(env, line);
    for (const auto& e : alone.items) {
      if (next >= chunk.events.items.size() || !(chunk.events.items[next] == e)) std::abort();
      ++next;
    }
    rest.remove_prefix(end);
  }
  if (next != chunk.events.items.size()) std::abort();
  return 0;
}
