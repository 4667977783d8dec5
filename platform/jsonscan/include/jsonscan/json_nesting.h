#pragma once

#include <string_view>

namespace pellory {

// True when no array or object in the JSON text nests deeper than maxDepth
// (the outermost value is depth 1). Runs over the raw text before parsing, so
// a hostile message cannot make the parser build, or later destroy, a
// structure thousands of levels deep. Brackets inside strings do not count; a
// stray closing bracket never buys extra depth. Malformed text may pass: the
// parser rejects it.
bool jsonNestingWithin(std::string_view text, int maxDepth);

}  // namespace pellory
