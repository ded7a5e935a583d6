// A fresh temporary directory for a test, removed with everything in it when the object goes.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/file.h"

namespace platform::testing {

class TempDir {
 public:
  // Under $TMPDIR (or /tmp), named `prefix` and six random characters. Aborts when it cannot
  // be made: no test can go on without it.
  explicit TempDir(std::string_view prefix = "suite") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes `text` to `name` (mode 0644); the result is the write's.
  Status Write(std::string_view name, std::string_view text) const {
    return WriteFile(File(name), text, 0644);
  }

 private:
  std::string path_;
};

}  // namespace platform::testing
