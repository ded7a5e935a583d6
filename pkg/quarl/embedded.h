// Files compiled into the programs at build time.
#pragma once

#include <array>
#include <string_view>

namespace quarl {

struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

// The schema migrations of migrations/, sorted by file name.
extern const std::array<EmbeddedFile, 2> migrationFiles;

}  // namespace quarl
