#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace remote_input {

// One entry of "display_restore.json".
struct RestoreEntry {
    std::string device;  // UTF-8 device key
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bpp = 0;
    std::uint32_t freq = 0;
};

// A JSON array without white space, entries in the given order, keys
// "device", "width", "height", "bpp", "freq"; backslash and double quote in
// the device escaped with a backslash.
std::string formatRestoreFile(const std::vector<RestoreEntry>& entries);

// A tolerant scan rather than a JSON parser, so that a file cut short by a
// crash still yields its complete entries. Entries with an empty device,
// width < 320 or height < 240 are dropped.
std::vector<RestoreEntry> parseRestoreFile(const std::string& text);

}  // namespace remote_input
