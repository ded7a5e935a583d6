// Shared by the fuzz targets of the collector state: one migrated state database per process,
// and the reading of any bytes the way the suite's JSON strings read them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/env/env.h"
#include "quarl/database.h"
#include "temp_dir.h"

// The state database of this process, migrated on first use; closed and removed at exit.
inline quarl::StateDB& FuzzStateDB() {
  struct Held {
    Held() : dir("fuzz_state") {
      std::string path = dir.path() + "/state.db";
      if (!quarl::MigrateDatabase(path, quarl::migrationFiles, platform::env::DefaultEnv()))
        std::abort();
      db = quarl::OpenStateHandle(path);
    }
    ~Held() { (void)db->Close(); }
    TempDir dir;
    quarl::StateDB db;
  };
  static Held held;
  return held.db;
}

// The text with each byte that does not start a valid UTF-8 sequence (shortest form, no
// surrogate, at most U+10FFFF) replaced by U+FFFD, one byte at a time; written from RFC 3629
// alone, as the reference the writer and the reader are held to.
inline std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    size_t n = 0;
    const unsigned char c = b(0);
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
    }
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (b(k) & 0xC0) == 0x80;
    if (ok && n == 3) {
      ok = !(c == 0xE0 && b(1) < 0xA0) && !(c == 0xED && b(1) >= 0xA0);
    }
    if (ok && n == 4) ok = !(c == 0xF0 && b(1) < 0x90) && !(c == 0xF4 && b(1) >= 0x90);
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Whether a written JSON text holds only what the writer lets through unescaped: no control
// character, no < > &, no U+2028 or U+2029.
inline bool SafelyEscaped(std::string_view json) {
  for (unsigned char c : json) {
    if (c < 0x20 || c == '<' || c == '>' || c == '&') return false;
  }
  return json.find("\xE2\x80\xA8") == std::string_view::npos &&
         json.find("\xE2\x80\xA9") == std::string_view::npos;
}
