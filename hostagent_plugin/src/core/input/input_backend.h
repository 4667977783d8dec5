#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "input/key_info.h"

namespace remote_input {

struct ScreenRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

struct MonitorEntry {
    ScreenRect rect;
    std::u16string deviceName;  // empty when unknown
};

// One enumeration of the desktop.
struct MonitorSnapshot {
    std::vector<MonitorEntry> monitors;  // in the system's enumeration order
    int virtualLeft = 0;
    int virtualTop = 0;
    int virtualWidth = 1;
    int virtualHeight = 1;
    int primaryWidth = 1;  // the primary screen, for an index out of range
    int primaryHeight = 1;
};

// Where a pointer event goes: the pixel on the desktop and the same point
// on the 0..65535 grid of the virtual desktop.
struct PointerTarget {
    double px = 0;
    double py = 0;
    int nx = 0;
    int ny = 0;
};

// Mouse flags, as the injection API spells them.
namespace mouse_flags {
inline constexpr std::uint32_t kMove = 0x0001;
inline constexpr std::uint32_t kLeftDown = 0x0002;
inline constexpr std::uint32_t kLeftUp = 0x0004;
inline constexpr std::uint32_t kRightDown = 0x0008;
inline constexpr std::uint32_t kRightUp = 0x0010;
inline constexpr std::uint32_t kMiddleDown = 0x0020;
inline constexpr std::uint32_t kMiddleUp = 0x0040;
inline constexpr std::uint32_t kWheel = 0x0800;
inline constexpr std::uint32_t kHWheel = 0x1000;
inline constexpr std::uint32_t kVirtualDesk = 0x4000;
inline constexpr std::uint32_t kAbsolute = 0x8000;
}  // namespace mouse_flags

// The operating system's input primitives. Each send is one injection call
// and answers whether the system took every event.
class InputBackend {
public:
    virtual ~InputBackend() = default;

    virtual bool sendKey(const KeyInfo& key, bool down) = 0;
    // Every unit goes down and up as a Unicode character, in one call.
    virtual bool sendUnicode(const std::u16string& units) = 0;
    // An absolute move ored with `flags` (move, virtual desk, absolute and
    // perhaps one button flag).
    virtual bool sendPointer(const PointerTarget& target, std::uint32_t flags) = 0;
    // A wheel of `amount` (120 per notch), horizontal when asked.
    virtual bool sendWheel(int amount, bool horizontal) = 0;
    // A button flag alone, without movement.
    virtual bool sendButtonOnly(std::uint32_t flag) = 0;

    // MapVirtualKey(vk, MAPVK_VK_TO_VSC_EX): scan code, 0xE0 in the high
    // byte for extended keys.
    virtual std::uint32_t vkToScanEx(std::uint16_t vk) = 0;
    // MapVirtualKeyEx(scan, MAPVK_VSC_TO_VK_EX) under the foreground layout.
    virtual std::uint16_t scanToVkEx(std::uint16_t scan) = 0;
    // VkKeyScanEx under the foreground layout: vk in the low byte, shift
    // state bits (0x100 Shift, 0x200 Ctrl, 0x400 Alt) above; -1 when none.
    virtual std::int16_t vkKeyScan(char16_t unit) = 0;

    virtual MonitorSnapshot enumerateMonitors() = 0;
    virtual std::uint64_t tickCountMs() = 0;

    // The error code of the last failed call, and the debug output.
    virtual unsigned long lastError() = 0;
    virtual void debugOutput(const char* line) = 0;

    // Called after everything held was released (end of a session): a
    // chance to put back temporary changes made for typing.
    virtual void settle() {}
};

}  // namespace remote_input
