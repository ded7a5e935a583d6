// The RFC 3339 text forms of an instant ("2026-09-15T10:00:00.5+02:00"): reading keeps the
// offset the text gives, writing uses the time's own offset.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/time/time.h"

namespace platform::time {

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". Fraction digits past the ninth
// are dropped. Fails for any other text, including out-of-range fields ("2026-02-30...").
Result<Time> ParseRFC3339(std::string_view text);

// RFC 3339 in the time's own offset, with up to nine fraction digits and no trailing zeros
// (no fraction when it is zero), "Z" for offset 0.
std::string FormatRFC3339(const Time& t);

// RFC 3339 in UTC, cut to the whole second: "2026-09-15T12:34:56Z".
std::string FormatRFC3339UTCSeconds(const Time& t);

}  // namespace platform::time
