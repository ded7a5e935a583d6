// Switches off, around a stretch of code, a GCC warning known to be wrong there. GCC 12 at -O2
// and above reports that the copy inside std::string's operator+ (a literal or character plus
// a temporary string) may overlap itself (-Wrestrict); the two strings are distinct objects, and
// the warning comes from the optimiser's view of the inlined library code. Clang has no such
// warning (and would warn about the unknown name), so the macros are empty there.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define SUITE_GCC_RESTRICT_FALSE_POSITIVE_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define SUITE_GCC_RESTRICT_FALSE_POSITIVE_END _Pragma("GCC diagnostic pop")
#else
#define SUITE_GCC_RESTRICT_FALSE_POSITIVE_BEGIN
#define SUITE_GCC_RESTRICT_FALSE_POSITIVE_END
#endif
