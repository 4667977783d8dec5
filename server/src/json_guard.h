#pragma once

#include <string_view>

namespace pellory::signal {

// True when no array or object in the JSON text nests deeper than maxDepth
// (the outermost object is depth 1). Runs over the raw text, so a hostile
// frame is rejected before any tree is built; brackets inside strings are
// skipped. Malformed text is left to the parser.
bool jsonNestingWithin(std::string_view text, int maxDepth);

}  // namespace pellory::signal
