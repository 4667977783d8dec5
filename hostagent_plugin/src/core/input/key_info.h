#pragma once

#include <cstdint>

namespace remote_input {

// One key to inject, in the host's virtual-key terms.
struct KeyInfo {
    std::uint16_t vk = 0;          // virtual-key code
    std::uint16_t scan = 0;        // set-1 scan code; only the low byte is used
    bool extended = false;         // inject with the extended-key flag
    bool layoutDependent = false;  // vk is recomputed from the scan code under the layout

    bool operator==(const KeyInfo&) const = default;
};

// Modifier virtual keys: Shift/Ctrl/Alt (generic and sided) and both Windows keys.
inline bool isModifierVk(std::uint16_t vk) {
    return (vk >= 0x10 && vk <= 0x12) || vk == 0x5B || vk == 0x5C || (vk >= 0xA0 && vk <= 0xA5);
}

// A UTF-16 unit that may be typed as a character: printable ASCII, and
// 0xA0 up, except the private-use block 0xF700-0xF8FF (surrogates count).
inline bool isPrintableUnit(char16_t u) {
    return (u >= 0x20 && u <= 0x7E) || (u >= 0xA0 && u <= 0xF6FF) || u >= 0xF900;
}

}  // namespace remote_input
