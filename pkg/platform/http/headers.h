// The header fields of a request or a response, kept in the order they were added; field
// names compare without regard to ASCII case.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

class Headers {
 public:
  // The first value of the field, or "" when absent.
  std::string_view Get(std::string_view name) const;
  // All values of the field joined with ", " (one list, as RFC 9110 allows), or "".
  std::string Joined(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field by `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace platform::http
