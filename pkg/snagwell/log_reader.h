// Reading the bot-challenge service's JSON-lines log: the challenge events of its lines.
#pragma once

#include <simdjson.h>

#include <vector>

#include "snagwell/event.h"

namespace platform::env {
class Env;
}

namespace snagwell {

// The longest line taken, its line feed included.
inline constexpr size_t kMaxLineBytes = 1048576;

// The challenge events of the lines of `data`, in log order. Empty lines, lines that are not
// a JSON object, lines whose "time", "msg", "challenge" or "x-forwarded-for" is not a string,
// and lines with another message or no challenge identifier give nothing. A line over
// kMaxLineBytes is logged through `env` ("snagwell: error scanning log: ...") and skipped; the
// lines after it are still read. Invalid UTF-8 inside a line's strings reads as U+FFFD.
// `data` must be followed by SIMDJSON_PADDING readable bytes; it is parsed in place.
EventList ParseLog(platform::env::Env& env, simdjson::padded_string_view data);

}  // namespace snagwell
