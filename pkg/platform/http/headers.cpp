/*
 * Each lookup and edit scans the field list in order, matching names with EqualFoldAscii, so every
 * call costs time in proportion to the number of fields.
 */
#include "platform/http/headers.h"

#include "platform/base/strings.h"

namespace platform::http {

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    // Returns at the first match, so a repeated field yields only its earliest value; Joined
    // collects them all.
    if (EqualFoldAscii(n, name)) return v;
  }
  return {};
}

std::string Headers::Joined(std::string_view name) const {
  std::string out;
  for (const auto& [n, v] : fields_) {
    if (!EqualFoldAscii(n, name)) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFoldAscii(f.first, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Del removes every case-insensitive match first, so after Set the field appears once, at the
  // end of the list rather than in its old place.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFoldAscii(f.first, name); });
}

}  // namespace platform::http
