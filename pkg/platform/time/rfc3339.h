// Instants with the zone offset they were read or taken in, and their RFC 3339 text forms
// ("2026-09-15T10:00:00.5+02:00"). Times read from outside keep the offset they were written
// with, so writing them again gives the same text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform {

// 0001-01-01T00:00:00Z in seconds since the Unix epoch: the zero time.
inline constexpr int64_t kZeroTimeUnix = -62135596800;

struct ZonedTime {
  int64_t unix_sec = kZeroTimeUnix;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;                  // 0 <= nsec < 1e9
  int32_t offset_sec = 0;            // the zone offset, seconds east of UTC

  // The zero time (whatever the offset): the time given for a missing or unreadable text.
  bool IsZero() const { return unix_sec == kZeroTimeUnix && nsec == 0; }
  // Same instant and same offset.
  bool operator==(const ZonedTime&) const = default;
};

// The current time in the local zone (its offset from the zone database).
ZonedTime NowZoned();

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". Fraction digits past the ninth
// are dropped. Fails for any other text, including out-of-range fields ("2026-02-30...").
Result<ZonedTime> ParseRFC3339(std::string_view text);

// RFC 3339 in the time's own offset, with up to nine fraction digits and no trailing zeros
// (no fraction when it is zero), "Z" for offset 0.
std::string FormatRFC3339(const ZonedTime& t);

// RFC 3339 in UTC, cut to the whole second: "2026-09-15T12:34:56Z".
std::string FormatRFC3339UTCSeconds(const ZonedTime& t);

// a - b in nanoseconds, clamped to the range of int64_t.
int64_t SubNanos(const ZonedTime& a, const ZonedTime& b);

}  // namespace platform
