/*
 * Holds two tables, each built once on first use in a function-local static: HID usage to KeyInfo,
 * and normalized key name to HID usage. lookupKeyName normalizes its argument before searching, so
 * names are matched case-insensitively and multi-character names ignore spaces; the usage it
 * returns is then passed to lookupHid. Both lookups answer nullopt for anything absent.
 */
#include "input/key_tables.h"

namespace remote_input {
namespace {

std::map<std::uint32_t, KeyInfo> buildHidTable() {
    std::map<std::uint32_t, KeyInfo> t;
    // operator[] assignment means a later add for the same usage replaces the earlier one.
    auto add = [&t](std::uint32_t hid, std::uint16_t vk, std::uint16_t scan, bool ext,
                    bool layout) {
        t[hid] = KeyInfo{vk, scan, ext, layout};
    };
    // Letters A-Z (layout dependent).
    const std::uint16_t letterScans[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                           0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                           0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    // i = 0 gives usage 0x070004, vk 0x41 and scan 0x1E from letterScans; i = 25 gives usage
    // 0x07001D and vk 0x5A.
    for (int i = 0; i < 26; ++i) add(0x070004 + i, 0x41 + i, letterScans[i], false, true);
    // i = 0 gives usage 0x07001E, vk 0x31, scan 0x02; the next usage, 0x070027, takes vk 0x30 and
    // scan 0x0B, so it is added on its own.
    for (int i = 0; i < 9; ++i) add(0x07001E + i, 0x31 + i, 0x02 + i, false, true);
    add(0x070027, 0x30, 0x0B, false, true);
    add(0x070028, 0x0D, 0x1C, false, false);
    add(0x070029, 0x1B, 0x01, false, false);
    add(0x07002A, 0x08, 0x0E, false, false);
    add(0x07002B, 0x09, 0x0F, false, false);
    add(0x07002C, 0x20, 0x39, false, false);
    add(0x07002D, 0xBD, 0x0C, false, true);
    add(0x07002E, 0xBB, 0x0D, false, true);
    add(0x07002F, 0xDB, 0x1A, false, true);
    add(0x070030, 0xDD, 0x1B, false, true);
    // Shares vk and scan with 0x070031, so both usages inject the same key.
    add(0x070031, 0xDC, 0x2B, false, true);
    add(0x070032, 0xDC, 0x2B, false, true);
    add(0x070033, 0xBA, 0x27, false, true);
    add(0x070034, 0xDE, 0x28, false, true);
    add(0x070035, 0xC0, 0x29, false, true);
    add(0x070036, 0xBC, 0x33, false, true);
    add(0x070037, 0xBE, 0x34, false, true);
    add(0x070038, 0xBF, 0x35, false, true);
    add(0x070039, 0x14, 0x3A, false, false);
    // i = 0 gives usage 0x07003A, vk 0x70, scan 0x3B; the next two follow separately because their
    // scans do not continue the run.
    for (int i = 0; i < 10; ++i) add(0x07003A + i, 0x70 + i, 0x3B + i, false, false);
    add(0x070044, 0x7A, 0x57, false, false);
    add(0x070045, 0x7B, 0x58, false, false);
    add(0x070046, 0x2C, 0x37, true, false);
    add(0x070047, 0x91, 0x46, false, false);
    add(0x070048, 0x13, 0x45, false, false);
    add(0x070049, 0x2D, 0x52, true, false);
    add(0x07004A, 0x24, 0x47, true, false);
    add(0x07004B, 0x21, 0x49, true, false);
    add(0x07004C, 0x2E, 0x53, true, false);
    add(0x07004D, 0x23, 0x4F, true, false);
    add(0x07004E, 0x22, 0x51, true, false);
    add(0x07004F, 0x27, 0x4D, true, false);
    add(0x070050, 0x25, 0x4B, true, false);
    add(0x070051, 0x28, 0x50, true, false);
    add(0x070052, 0x26, 0x48, true, false);
    // Shares scan 0x45 with 0x070048 and differs from it only in the extended flag.
    add(0x070053, 0x90, 0x45, true, false);
    add(0x070054, 0x6F, 0x35, true, false);
    add(0x070055, 0x6A, 0x37, false, false);
    add(0x070056, 0x6D, 0x4A, false, false);
    add(0x070057, 0x6B, 0x4E, false, false);
    // Shares vk 0x0D and scan 0x1C with 0x070028, distinguished only by the extended flag.
    add(0x070058, 0x0D, 0x1C, true, false);
    const std::uint16_t keypadScans[9] = {0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};
    // Usage 0x070059 + i gets vk 0x61 + i and its scan from keypadScans; 0x070062 and 0x070063
    // follow separately.
    for (int i = 0; i < 9; ++i) add(0x070059 + i, 0x61 + i, keypadScans[i], false, false);
    add(0x070062, 0x60, 0x52, false, false);
    add(0x070063, 0x6E, 0x53, false, false);
    add(0x070064, 0xE2, 0x56, false, true);
    add(0x070065, 0x5D, 0x5D, true, false);
    add(0x070067, 0x92, 0x59, false, false);
    const std::uint16_t fHighScans[12] = {0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
                                          0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x76};
    // Usages 0x070068 to 0x070073 get vk 0x7C to 0x87; the last scan, 0x76, breaks the 0x64 run.
    for (int i = 0; i < 12; ++i) add(0x070068 + i, 0x7C + i, fHighScans[i], false, false);
    add(0x07007F, 0xAD, 0x20, true, false);
    add(0x070080, 0xAF, 0x30, true, false);
    add(0x070081, 0xAE, 0x2E, true, false);
    // vk 0 here relies on the layout: resolveHid drops these when the scan maps to no vk.
    add(0x070087, 0x00, 0x73, false, true);
    add(0x070089, 0x00, 0x7D, false, true);
    add(0x0700E0, 0xA2, 0x1D, false, false);
    add(0x0700E1, 0xA0, 0x2A, false, false);
    add(0x0700E2, 0xA4, 0x38, false, false);
    add(0x0700E3, 0x5B, 0x5B, true, false);
    add(0x0700E4, 0xA3, 0x1D, true, false);
    add(0x0700E5, 0xA1, 0x36, false, false);
    add(0x0700E6, 0xA5, 0x38, true, false);
    add(0x0700E7, 0x5C, 0x5C, true, false);
    // The name table reaches these as mediatracknext, mediatrackprevious, mediastop and
    // mediaplaypause.
    add(0x0C00B5, 0xB0, 0x19, true, false);
    add(0x0C00B6, 0xB1, 0x10, true, false);
    add(0x0C00B7, 0xB2, 0x24, true, false);
    add(0x0C00CD, 0xB3, 0x22, true, false);
    return t;
}

std::map<std::string, std::uint32_t> buildNameTable() {
    std::map<std::string, std::uint32_t> t;
    // Names must already be normalized, lower case without spaces, since lookups normalize before
    // searching.
    auto add = [&t](std::initializer_list<const char*> names, std::uint32_t hid) {
        for (const char* n : names) t[n] = hid;
    };
    add({"enter", "return"}, 0x070028);
    add({"escape", "esc"}, 0x070029);
    add({"backspace"}, 0x07002A);
    add({"tab"}, 0x07002B);
    // " " works as a name because normalizeKeyName keeps a single character, space included.
    add({"space", " "}, 0x07002C);
    add({"capslock"}, 0x070039);
    add({"printscreen"}, 0x070046);
    add({"scrolllock"}, 0x070047);
    add({"pause"}, 0x070048);
    add({"insert"}, 0x070049);
    add({"home"}, 0x07004A);
    add({"pageup"}, 0x07004B);
    add({"delete"}, 0x07004C);
    add({"end"}, 0x07004D);
    add({"pagedown"}, 0x07004E);
    add({"arrowright", "right"}, 0x07004F);
    add({"arrowleft", "left"}, 0x070050);
    add({"arrowdown", "down"}, 0x070051);
    add({"arrowup", "up"}, 0x070052);
    add({"numlock"}, 0x070053);
    add({"numpaddivide"}, 0x070054);
    add({"numpadmultiply"}, 0x070055);
    add({"numpadsubtract"}, 0x070056);
    add({"numpadadd"}, 0x070057);
    add({"numpadenter"}, 0x070058);
    // numpad1 maps to 0x070059 and numpad9 to 0x070061.
    for (int d = 1; d <= 9; ++d) t["numpad" + std::to_string(d)] = 0x070059 + (d - 1);
    add({"numpad0"}, 0x070062);
    add({"numpaddecimal"}, 0x070063);
    add({"contextmenu", "apps"}, 0x070065);
    add({"numpadequal"}, 0x070067);
    add({"audiovolumemute"}, 0x07007F);
    add({"audiovolumeup"}, 0x070080);
    add({"audiovolumedown"}, 0x070081);
    add({"mediaplaypause"}, 0x0C00CD);
    add({"mediatracknext"}, 0x0C00B5);
    add({"mediatrackprevious"}, 0x0C00B6);
    add({"mediastop"}, 0x0C00B7);
    add({"control", "ctrl", "controlleft"}, 0x0700E0);
    add({"shift", "shiftleft"}, 0x0700E1);
    add({"alt", "altleft"}, 0x0700E2);
    add({"meta", "metaleft", "super", "win", "os"}, 0x0700E3);
    add({"controlright"}, 0x0700E4);
    add({"shiftright"}, 0x0700E5);
    add({"altright", "altgraph"}, 0x0700E6);
    add({"metaright"}, 0x0700E7);
    for (int f = 1; f <= 12; ++f) t["f" + std::to_string(f)] = 0x07003A + (f - 1);
    // f13 starts at 0x070068, so f24 maps to 0x070073.
    for (int f = 13; f <= 24; ++f) t["f" + std::to_string(f)] = 0x070068 + (f - 13);
    return t;
}

}  // namespace

const std::map<std::uint32_t, KeyInfo>& hidKeyTable() {
    // Initialised once, thread-safely under C++11 rules, and returned by reference for the
    // process's life.
    static const std::map<std::uint32_t, KeyInfo> table = buildHidTable();
    return table;
}

const std::map<std::string, std::uint32_t>& keyNameTable() {
    static const std::map<std::string, std::uint32_t> table = buildNameTable();
    return table;
}

std::string normalizeKeyName(const std::string& name) {
    // A one-character name is only lowered, so " " survives; longer names drop spaces and lower
    // ASCII letters, so "Page Up" becomes "pageup", while other bytes, UTF-8 included, pass
    // through.
    if (name.size() == 1) {
        char c = name[0];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return std::string(1, c);
    }
    std::string out;
    out.reserve(name.size());
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (c == ' ') continue;
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// Answers a copy, so callers can adjust the entry without touching the table.
std::optional<KeyInfo> lookupHid(std::uint32_t hid) {
    const auto& t = hidKeyTable();
    auto it = t.find(hid);
    if (it == t.end()) return std::nullopt;
    return it->second;
}

std::optional<std::uint32_t> lookupKeyName(const std::string& rawName) {
    const auto& t = keyNameTable();
    auto it = t.find(normalizeKeyName(rawName));
    if (it == t.end()) return std::nullopt;
    return it->second;
}

}  // namespace remote_input
