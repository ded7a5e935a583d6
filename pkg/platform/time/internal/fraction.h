// The fraction of a second as both text forms of a time write it.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace platform::time::internal {

// Appends "." and up to nine digits without trailing zeros; nothing when `nanos` is zero.
inline void AppendFraction(std::string& out, int32_t nanos) {
  if (nanos == 0) return;
  std::string frac = fmt::format("{:09d}", nanos);
  while (frac.back() == '0') frac.pop_back();
  out += '.';
  out += frac;
}

}  // namespace platform::time::internal
