// Build-time helper of snagwell_collector: prints a C++ source that defines the JSON library's
// table of error texts with the library's own entries, so that the program, which opens the
// library only at its first parse (lazy_simdjson.cpp), shows the very same error texts.
#include <simdjson.h>

#include <cstdio>

int main() {
  std::printf(
      "// Generated at build time from the JSON library's own table; do not edit.\n"
      "#include <simdjson.h>\n\nnamespace simdjson::internal {\n\n"
      "const error_code_info error_codes[] = {\n");
  for (int i = 0; i < simdjson::NUM_ERROR_CODES; ++i) {
    std::printf("    {error_code(%d), \"",
                static_cast<int>(simdjson::internal::error_codes[i].code));
    for (const char* p = simdjson::internal::error_codes[i].message; *p; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\') {
        std::printf("\\%c", c);
      } else if (c < 0x20 || c >= 0x7f) {
        std::printf("\\%03o", c);
      } else {
        std::putchar(c);
      }
    }
    std::printf("\"},\n");
  }
  std::printf("};\n\n}  // namespace simdjson::internal\n");
  return 0;
}
