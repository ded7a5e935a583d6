/*
 * Writes an instant as plain text in UTC: the seconds become a civil date and time of day, then
 * the nonzero fraction and a fixed " +0000 UTC" follow; the time's offset is never read.
 */
#include "platform/time/format.h"

#include <fmt/format.h>

#include "platform/time/internal/civil.h"
#include "platform/time/internal/fraction.h"

namespace platform::time {

std::string FormatTime(Time t) {
  const internal::Civil c = internal::CivilFromSeconds(t.seconds);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  internal::AppendFraction(out, t.nanos);
  out += " +0000 UTC";
  return out;
}

}  // namespace platform::time
