/*
 * Converts between Windows-style virtual keys, set-1 scan codes, Linux evdev codes, X keysyms and
 * Unicode code points. Every function is stateless and returns 0 when it has no answer, except
 * keysymForCodePoint, which always produces a keysym. The lookup tables are function-local statics
 * built once on first call, and the mapping functions pair up: scan to evdev with its reverse, and
 * keysym to code point with its reverse.
 */
#include "linux/x11_keys.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <map>

namespace remote_input::x11keys {

// Generic and side-specific modifier keys share keysyms: 0x10 and 0xA0 both give XK_Shift_L.
unsigned long keysymForFixedVk(std::uint16_t vk) {
    static const std::map<std::uint16_t, unsigned long> table = {
        {0x08, XK_BackSpace},
        {0x09, XK_Tab},
        {0x0D, XK_Return},
        {0x10, XK_Shift_L},
        {0x11, XK_Control_L},
        {0x12, XK_Alt_L},
        {0x13, XK_Pause},
        {0x14, XK_Caps_Lock},
        {0x1B, XK_Escape},
        {0x20, XK_space},
        {0x21, XK_Prior},
        {0x22, XK_Next},
        {0x23, XK_End},
        {0x24, XK_Home},
        {0x25, XK_Left},
        {0x26, XK_Up},
        {0x27, XK_Right},
        {0x28, XK_Down},
        {0x2C, XK_Print},
        {0x2D, XK_Insert},
        {0x2E, XK_Delete},
        {0x5B, XK_Super_L},
        {0x5C, XK_Super_R},
        {0x5D, XK_Menu},
        {0x60, XK_KP_0},
        {0x61, XK_KP_1},
        {0x62, XK_KP_2},
        {0x63, XK_KP_3},
        {0x64, XK_KP_4},
        {0x65, XK_KP_5},
        {0x66, XK_KP_6},
        {0x67, XK_KP_7},
        {0x68, XK_KP_8},
        {0x69, XK_KP_9},
        {0x6A, XK_KP_Multiply},
        {0x6B, XK_KP_Add},
        {0x6D, XK_KP_Subtract},
        {0x6E, XK_KP_Decimal},
        {0x6F, XK_KP_Divide},
        {0x90, XK_Num_Lock},
        {0x91, XK_Scroll_Lock},
        {0x92, XK_KP_Equal},
        {0xA0, XK_Shift_L},
        {0xA1, XK_Shift_R},
        {0xA2, XK_Control_L},
        {0xA3, XK_Control_R},
        {0xA4, XK_Alt_L},
        {0xA5, XK_Alt_R},
        {0xAD, XF86XK_AudioMute},
        {0xAE, XF86XK_AudioLowerVolume},
        {0xAF, XF86XK_AudioRaiseVolume},
        {0xB0, XF86XK_AudioNext},
        {0xB1, XF86XK_AudioPrev},
        {0xB2, XF86XK_AudioStop},
        {0xB3, XF86XK_AudioPlay},
    };
    // The 24 function keys are computed rather than tabled: vk 0x72 gives XK_F1 + 2, which is
    // XK_F3.
    if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
    auto it = table.find(vk);
    // Any vk in neither the F-key range nor the table, such as a letter, gives 0.
    return it == table.end() ? 0 : it->second;
}

namespace {
// Extended (E0-prefixed) set-1 scan codes and their evdev codes.
const std::map<std::uint16_t, unsigned int>& extendedTable() {
    static const std::map<std::uint16_t, unsigned int> t = {
        {0x1C, 96},  {0x1D, 97},  {0x35, 98},  {0x37, 99},  {0x38, 100}, {0x47, 102}, {0x48, 103},
        {0x49, 104}, {0x4B, 105}, {0x4D, 106}, {0x4F, 107}, {0x50, 108}, {0x51, 109}, {0x52, 110},
        {0x53, 111}, {0x5B, 125}, {0x5C, 126}, {0x5D, 127}, {0x20, 113}, {0x2E, 114}, {0x30, 115},
        {0x19, 163}, {0x10, 165}, {0x24, 166}, {0x22, 164}, {0x45, 69},
    };
    return t;
}
}  // namespace

unsigned int evdevForScan(std::uint16_t scan, bool extended) {
    // Only the low byte is looked up, so 0xE01C and 0x1C name the same entry; the extended flag
    // alone picks the table.
    scan &= 0xFF;
    if (extended) {
        auto it = extendedTable().find(scan);
        return it == extendedTable().end() ? 0 : it->second;
    }
    // Here the evdev code equals the scan code, so 0x1E returns 30.
    if (scan >= 0x01 && scan <= 0x58) return scan;  // the classic block maps 1:1
    switch (scan) {
        case 0x59:
            return 117;  // keypad equal
        case 0x64:
            return 183;  // F13..F23
        case 0x65:
            return 184;
        case 0x66:
            return 185;
        case 0x67:
            return 186;
        case 0x68:
            return 187;
        case 0x69:
            return 188;
        case 0x6A:
            return 189;
        case 0x6B:
            return 190;
        case 0x6C:
            return 191;
        case 0x6D:
            return 192;
        case 0x6E:
            return 193;
        case 0x76:
            return 194;  // F24
        case 0x73:
            return 89;  // Ro
        case 0x7D:
            return 124;  // Yen
        default:
            return 0;
    }
}

std::uint32_t scanForEvdev(unsigned int evdev) {
    // The plain range is tried first, so evdev 69 returns plain 0x45 even though the extended
    // table also maps 0x45 to 69. Codes that only the switch in evdevForScan produces, such as
    // 117, find no entry and return 0.
    if (evdev >= 0x01 && evdev <= 0x58) return evdev;
    for (const auto& [scan, code] : extendedTable()) {
        // The extended table is searched linearly by value; evdev 96 returns 0xE01C.
        if (code == evdev) return 0xE000 | scan;
    }
    return 0;
}

std::uint16_t vkForCharacterKeysym(unsigned long ks) {
    // Letter keysyms of either case share one virtual key: XK_c and XK_C both give 0x43.
    if (ks >= XK_a && ks <= XK_z) return static_cast<std::uint16_t>(0x41 + (ks - XK_a));
    if (ks >= XK_A && ks <= XK_Z) return static_cast<std::uint16_t>(0x41 + (ks - XK_A));
    if (ks >= XK_0 && ks <= XK_9) return static_cast<std::uint16_t>(0x30 + (ks - XK_0));
    // Punctuation keysyms not listed below, including shifted symbols, give 0.
    switch (ks) {
        case XK_minus:
            return 0xBD;
        case XK_equal:
            return 0xBB;
        case XK_bracketleft:
            return 0xDB;
        case XK_bracketright:
            return 0xDD;
        case XK_backslash:
            return 0xDC;
        case XK_semicolon:
            return 0xBA;
        case XK_apostrophe:
            return 0xDE;
        case XK_grave:
            return 0xC0;
        case XK_comma:
            return 0xBC;
        case XK_period:
            return 0xBE;
        case XK_slash:
            return 0xBF;
        case XK_less:
            return 0xE2;
        default:
            return 0;
    }
}

std::uint32_t codePointForKeysym(unsigned long ks) {
    // Printable ASCII and Latin-1 keysyms equal their code points.
    if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF))
        return static_cast<std::uint32_t>(ks);
    // Unicode keysyms carry the code point in the low 24 bits under a top byte of 0x01, so
    // 0x010020AC gives 0x20AC.
    if ((ks & 0xFF000000UL) == 0x01000000UL) return static_cast<std::uint32_t>(ks & 0x00FFFFFFUL);
    // The legacy Euro keysym is not in the Unicode form, so it needs its own case.
    if (ks == XK_EuroSign) return 0x20AC;
    return 0;
}

unsigned long keysymForCodePoint(std::uint32_t cp) {
    // Everything outside the two Latin ranges, including the Euro sign and control characters,
    // gets the Unicode form; 0x20AC becomes 0x010020AC.
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
    return 0x01000000UL | cp;
}

}  // namespace remote_input::x11keys
