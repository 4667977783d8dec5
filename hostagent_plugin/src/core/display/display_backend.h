#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace remote_input {

// Field-mask bits of a display-mode record.
namespace display_fields {
inline constexpr std::uint32_t kOrientation = 0x00000080;
inline constexpr std::uint32_t kBitsPerPixel = 0x00040000;
inline constexpr std::uint32_t kWidth = 0x00080000;
inline constexpr std::uint32_t kHeight = 0x00100000;
inline constexpr std::uint32_t kFrequency = 0x00400000;
inline constexpr std::uint32_t kSizeOnly = kWidth | kHeight;                           // 0x00180000
inline constexpr std::uint32_t kFull = kBitsPerPixel | kWidth | kHeight | kFrequency;  // 0x005C0000
}  // namespace display_fields

// A display mode as the system reports it. `native` keeps the system's
// whole record so that a saved mode is put back exactly.
struct DisplayMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bitsPerPixel = 0;
    std::uint32_t frequency = 0;
    std::uint32_t fields = 0;  // which fields the record carries
    std::uint32_t orientation = 0;
    std::vector<std::uint8_t> native;
};

// Display-mode primitives. An empty device name addresses the primary display.
class DisplayBackend {
public:
    virtual ~DisplayBackend() = default;
    virtual std::optional<DisplayMode> currentMode(const std::u16string& device) = 0;
    // Mode number `index` of the device, or nothing past the end.
    virtual std::optional<DisplayMode> enumMode(const std::u16string& device,
                                                std::uint32_t index) = 0;
    // Applies (or with `testOnly` only tests) the fields of `mode` named by
    // `fields`, as a dynamic change that is not stored. True on success.
    virtual bool changeMode(const std::u16string& device, const DisplayMode& mode,
                            std::uint32_t fields, bool testOnly) = 0;
};

// Cursor primitives.
class CursorBackend {
public:
    virtual ~CursorBackend() = default;
    // Replaces the system cursors by blank ones; answers how many took.
    virtual int installBlankCursors() = 0;
    // Puts the user's cursors back.
    virtual void reloadSystemCursors() = 0;
    // Sets the pointer to where it is, so that a new shape shows at once.
    virtual void nudgePointer() = 0;
    // The process that restores the cursors if this one dies.
    virtual void ensureWatchdog() = 0;
    virtual void stopWatchdog() = 0;
};

}  // namespace remote_input
