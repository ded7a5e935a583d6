// The recorded samples in a package's testdata/ folder, read whole.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace platform::testing {

// The file `name` of pkg/<package>/testdata/. A file that is missing, unreadable or empty
// fails the calling test (and gives ""), so no check can pass on a fixture that is not there.
inline std::string Testdata(std::string_view package, std::string_view name) {
  const std::string path = std::string(SUITE_SOURCE_DIR) + "/pkg/" + std::string(package) +
                           "/testdata/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "testdata file cannot be read: " << path;
    return "";
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (ss.str().empty()) ADD_FAILURE() << "testdata file is empty: " << path;
  return ss.str();
}

}  // namespace platform::testing
