#pragma once

#include <cstdint>

namespace remote_input::x11keys {

// Keysym of a fixed (layout-independent) virtual key, or 0.
unsigned long keysymForFixedVk(std::uint16_t vk);
// Linux input keycode (X keycode - 8) of a set-1 scan code, or 0.
unsigned int evdevForScan(std::uint16_t scan, bool extended);
// The set-1 scan code (0xE0 in the high byte when extended) of an evdev code, or 0.
std::uint32_t scanForEvdev(unsigned int evdev);
// Virtual key of a character keysym on a key (letters, digits, punctuation), or 0.
std::uint16_t vkForCharacterKeysym(unsigned long keysym);
// Unicode code point of a keysym, or 0.
std::uint32_t codePointForKeysym(unsigned long keysym);
// Keysym of a Unicode code point.
unsigned long keysymForCodePoint(std::uint32_t cp);

}  // namespace remote_input::x11keys
