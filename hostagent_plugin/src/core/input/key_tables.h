#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "input/key_info.h"

namespace remote_input {

// HID usage (page << 16 | id) to the key it names. Built on first use.
const std::map<std::uint32_t, KeyInfo>& hidKeyTable();
// Normalized key name to a HID usage of hidKeyTable(). Built on first use.
const std::map<std::string, std::uint32_t>& keyNameTable();

// Lower-cases every byte below 0x80 and removes spaces, unless the name is a
// single byte long (so " " stays the name of the space bar).
std::string normalizeKeyName(const std::string& name);

std::optional<KeyInfo> lookupHid(std::uint32_t hid);
std::optional<std::uint32_t> lookupKeyName(const std::string& rawName);

}  // namespace remote_input
