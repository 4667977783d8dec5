#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellory {

inline constexpr std::size_t kMaxReceivedNameChars = 180;
// File systems with byte-counted names (255 bytes on Linux) must still take
// the name with a 14-character time-stamp prefix in front.
inline constexpr std::size_t kMaxReceivedNameBytes = 240;

// Turns the file name a peer offered into a safe name for the download
// folder: no folder part, no control, reserved or invisible format
// characters (bidirectional controls, zero-width space), no leading or
// trailing dots and white space, no device name, at most 180 characters
// (and 240 UTF-8 bytes) keeping a short extension. Never empty. Text that is
// not UTF-8 has its bad bytes replaced.
std::string sanitizeReceivedFileName(std::string_view name);

}  // namespace pellory
