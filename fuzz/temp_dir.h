// Shared by the fuzz targets that write files: a temporary directory for the process, in
// /dev/shm where there is one (many writes a second), removed when the process exits.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string_view>

#include "platform/testing/temp_dir.h"

class TempDir : public platform::testing::TempDir {
 public:
  explicit TempDir(std::string_view prefix) : platform::testing::TempDir(inMemory(prefix)) {}

 private:
  // The directory is made under $TMPDIR; the harness is single-threaded, so pointing that at
  // /dev/shm before the directory is made is safe.
  static std::string_view inMemory(std::string_view prefix) {
    if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    return prefix;
  }
};
