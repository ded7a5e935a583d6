// Helpers of the package's tests: UTC instants, the recorded tool outputs in testdata/, and
// capturing what a call writes to standard output or error.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/time/time.h"

namespace offsitebackup::testing {

inline platform::Time Utc(int64_t y, int mo, int d, int h, int mi, int s, int32_t ns = 0) {
  return platform::Unix(platform::UnixFromCivil(y, mo, d, h, mi, s), ns);
}

// A file of testdata/ whole. A file that is missing, unreadable or empty fails the calling
// test (and gives ""), so no check can pass on a fixture that is not there.
inline std::string Testdata(const std::string& name) {
  const std::string path = std::string(SUITE_SOURCE_DIR) + "/pkg/offsitebackup/testdata/" + name;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "testdata file cannot be read: " << path;
    return "";
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (ss.str().empty()) ADD_FAILURE() << "testdata file is empty: " << path;
  return ss.str();
}

// What `fn` writes to descriptor `fd` (1 or 2), through a temporary file.
inline std::string Capture(int fd, const std::function<void()>& fn) {
  (void)std::fflush(nullptr);
  FILE* tmp = std::tmpfile();
  int saved = ::dup(fd);
  ::dup2(fileno(tmp), fd);
  fn();
  ::dup2(saved, fd);
  ::close(saved);
  std::rewind(tmp);
  std::string out;
  char buf[1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  (void)std::fclose(tmp);
  return out;
}

}  // namespace offsitebackup::testing
