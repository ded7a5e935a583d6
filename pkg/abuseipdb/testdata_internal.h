// Test helpers of the abuseipdb package: files and the recorded tool output in testdata/.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace abuseipdb {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string testdata(const std::string& name) {
  return readFile(std::string(SUITE_SOURCE_DIR) + "/pkg/abuseipdb/testdata/" + name);
}

}  // namespace abuseipdb
