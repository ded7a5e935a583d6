// What quarl_config prints: the settings in force with the origin of each value ("show"), and
// the verdict on each configuration file with the keys that no program reads ("check"). Both
// work from the trace of BuildConfig, the very code that builds every program's settings.
#pragma once

#include <string>
#include <string_view>

#include "quarl/config.h"

namespace quarl {

// The settings in TOML form, one table per section in Config's order, each value followed by
// a comment naming its origin ("# default" or "# PATH"); a header of comment lines says which
// files were read and from which HOME. The API key is never printed, only whether it is set.
// `cwd` is the working directory a relative HOME or database path is resolved against.
std::string ShowConfig(const Config& config, const ConfigTrace& trace, std::string_view cwd);

// Exit statuses of the check.
inline constexpr int kCheckClean = 0;   // every present file applied, no unknown key
inline constexpr int kCheckFailed = 1;  // a file was ignored (or, strict, an unknown key)

struct CheckReport {
  std::string Text;  // one line per file, then one line per unknown table or key
  int Status = kCheckClean;
};

// One line per file ("System file PATH: applied", "... absent", "... ignored: REASON"; the
// user file is "skipped" when HOME is unset or empty), then a "Warning:" line (an "Error:"
// line when `strict`) for each table or key that no program reads.
CheckReport CheckConfig(const ConfigTrace& trace, bool strict, std::string_view cwd);

}  // namespace quarl
