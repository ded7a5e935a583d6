// The plain text form of an instant, "2025-09-01 02:00:03.5 +0000 UTC", used by messages and
// logs.
#pragma once

#include <string>

#include "platform/time/time.h"

namespace platform::time {

// "YYYY-MM-DD HH:MM:SS[.fraction] +0000 UTC" in UTC, whatever the time's offset: the fraction
// only when not zero, without trailing zeros.
std::string FormatTime(Time t);

}  // namespace platform::time
