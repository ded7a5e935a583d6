// The log window behind ParseLog, for the collector's pass and the package's tests: one read of
// at most kWindowBytes from a stored position, and the events of a window's complete lines.
#pragma once

#include <simdjson.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/env/env.h"
#include "snagwell/event.h"

namespace snagwell::internal {

// Most bytes read from the log in one pass (decimal, not MiB).
inline constexpr int64_t kWindowBytes = 5000000;

// "DEV:INODE" of an open file's status, in decimal; the device number is the whole st_dev.
std::string fileIdentity(const struct stat& st);

struct Chunk {
  EventList events;
  int64_t consumed = 0;  // bytes up to and including the last line feed; 0 without one
};

// The events of the complete lines of `window`; a last line without its line feed is left.
// Lines over the limit are logged through `env`, as ParseLog does.
Chunk processChunk(platform::env::Env& env, simdjson::padded_string_view window);

struct LogRead {
  EventList events;
  int64_t offset = 0;   // the position just past the last consumed line feed
  std::string file_id;  // the identity of the file read
};

// Reads at most kWindowBytes of `path` from `stored_offset`, starting at 0 instead when the
// file is not the one `stored_id` names (a non-empty identity that differs), when it is shorter
// than `stored_offset` (truncated), or when `stored_offset` is negative. A missing file fails
// with kind kNotExist. A full window without any line feed holds the start of a line longer
// than the window: the reader looks on for that line's end, logs it through `env` as too long
// and consumes it, so one such line never stalls the collector (nothing is consumed while its
// end is not yet written).
platform::Result<LogRead> readLog(platform::env::Env& env, const std::string& path,
                                  int64_t stored_offset, std::string_view stored_id);

}  // namespace snagwell::internal
