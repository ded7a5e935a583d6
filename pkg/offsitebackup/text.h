// Text helpers shared by the backup checks.
#pragma once

#include "platform/base/strings.h"

namespace offsitebackup {

// The text without white space at both ends: ASCII white space and the Unicode space
// characters (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
using platform::TrimUnicodeSpace;

}  // namespace offsitebackup
