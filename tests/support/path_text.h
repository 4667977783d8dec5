#pragma once

// The path emulator's text form of a path: what the harness writes to the
// emulator's stdin and what a person types there.
//
// A shape is space-separated key=value pairs; keys left out keep Shape's
// defaults:
//   rate=20M          bit/s (suffix k, M or G)
//   delay=15ms        one-way (suffix us, ms or s; a bare number is ms)
//   jitter=5ms        delay ± jitter, uniform
//   reorder=1         let jitter reorder packets
//   loss=0.01         random loss (or 1%)
//   burst=E,L,G,B     Gilbert–Elliott: enter, leave, loss in good, loss in bad
//   queue_bytes=N     drop-tail queue in bytes ...
//   queue_ms=N        ... or in milliseconds at the current rate
// A schedule is stages separated by ';', each "<duration ms> <down shape> |
// <up shape>"; the last stage lasts for ever.

#include "path_profiles.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellory::test::path {

std::string formatShape(const Shape& shape);
std::optional<Shape> parseShape(std::string_view text, std::string* error);

std::string formatStages(std::span<const Stage> stages);
std::optional<std::vector<Stage>> parseStages(std::string_view text, std::string* error);

}  // namespace pellory::test::path
