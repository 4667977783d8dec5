/*
 * Tests hardwareKeyEvent, which turns a Qt key event into the key name, USB HID usage and physical
 * code sent to the host. The first test feeds US and German layout events that carry X11 codes. It
 * expects the name to follow the Qt key while the usage follows the key's place on the keyboard.
 * The second test passes no X11 code and checks the usage taken from the Qt key alone. It also
 * checks how the press and repeat flags choose the event kind.
 */
#include <gtest/gtest.h>

#include <Qt>

#include "features/session/key_names.h"

namespace pellory {
namespace {

// X11 key codes are evdev codes + 8; the usages are those of the USB HID
// keyboard page for the key at that place on a PC keyboard.
TEST(KeyNames, QtEventsOfUsAndGermanLayoutsGiveHostNamesAndPhysicalCodes) {
    // Names come from the Qt key in lower case, not from the text. Ctrl+a types "\x01" yet is
    // named "a", and shift+2 is "@" on US but "\"" on German, because the Qt key differs. The
    // usage follows the X11 code instead. Both shift+2 cases sit on code 11 and get 0x7001F, and
    // German z on code 29 gets 0x7001C, the Y place.
    struct Case {
        const char* name;
        int qtKey;
        std::uint32_t x11Code;
        QString text;
        bool keypad;
        QString expectedName;
        std::int64_t expectedUsage;
    };
    // Keys the name table does not know, such as a dead circumflex, are named "unknown" but still
    // get a usage from their X11 code. A launch key with no place gets usage 0.
    const Case cases[] = {
        {"US a", Qt::Key_A, 38, "a", false, "a", 0x70004},
        {"US shift+a", Qt::Key_A, 38, "A", false, "a", 0x70004},
        {"US ctrl+a gives a control character", Qt::Key_A, 38, "\x01", false, "a", 0x70004},
        {"US shift+2", Qt::Key_At, 11, "@", false, "@", 0x7001F},
        {"US space", Qt::Key_Space, 65, " ", false, "space", 0x7002C},
        {"US enter", Qt::Key_Return, 36, "\r", false, "enter", 0x70028},
        {"US backspace", Qt::Key_Backspace, 22, "\b", false, "backspace", 0x7002A},
        {"arrow up", Qt::Key_Up, 111, "", false, "arrowup", 0x70052},
        {"page down", Qt::Key_PageDown, 117, "", false, "pagedown", 0x7004E},
        {"right shift", Qt::Key_Shift, 62, "", false, "shiftright", 0x700E5},
        {"left control", Qt::Key_Control, 37, "", false, "controlleft", 0x700E0},
        {"left super", Qt::Key_Super_L, 133, "", false, "metaleft", 0x700E3},
        {"F5", Qt::Key_F5, 71, "", false, "f5", 0x7003E},
        {"keypad 5", Qt::Key_5, 84, "5", true, "numpad5", 0x7005D},
        {"keypad enter", Qt::Key_Enter, 104, "\r", true, "numpadenter", 0x70058},
        // German layout: the key right of T types z, and umlauts are keys of
        // their own.
        {"DE z on the Y place", Qt::Key_Z, 29, "z", false, "z", 0x7001C},
        {"DE y on the Z place", Qt::Key_Y, 52, "y", false, "y", 0x7001D},
        {"DE ü", Qt::Key_Udiaeresis, 34, "ü", false, "ü", 0x7002F},
        {"DE Ü (shift)", Qt::Key_Udiaeresis, 34, "Ü", false, "ü", 0x7002F},
        {"DE ß", Qt::Key_ssharp, 20, "ß", false, "ß", 0x7002D},
        {"DE shift+2", Qt::Key_QuoteDbl, 11, "\"", false, "\"", 0x7001F},
        {"DE AltGr", Qt::Key_AltGr, 108, "", false, "altright", 0x700E6},
        {"DE AltGr+q", Qt::Key_At, 24, "@", false, "@", 0x70014},
        {"DE dead circumflex", Qt::Key_Dead_Circumflex, 49, "", false, "unknown", 0x70035},
        {"key the host has no code for", Qt::Key_LaunchMail, 163, "", false, "unknown", 0},
    };
    // Every case here is a press with the last flag set. The fifth flag is set for press, the
    // sixth for repeat.
    for (const auto& c : cases) {
        const HardwareKeyEvent event =
            hardwareKeyEvent({c.qtKey, c.x11Code, c.text, c.keypad, true, false, true});
        EXPECT_EQ(event.name, c.expectedName) << c.name;
        EXPECT_EQ(event.usage, c.expectedUsage) << c.name;
        // The physical key echoes the X11 code unchanged, even when the name is unknown.
        EXPECT_EQ(event.physicalKey, c.x11Code) << c.name;
        EXPECT_EQ(event.kind, HardwareKeyEvent::Kind::down) << c.name;
    }
}

// With the X11 code zero and the last flag false, only the Qt key decides the usage. Key_Shift
// gives left shift (0x700E1), while code 62 in the first test gave right shift. Ü has no fixed
// place, so its usage is 0.
TEST(KeyNames, WithoutX11CodesTheUsageComesFromTheKey) {
    struct Case {
        int qtKey;
        QString text;
        std::int64_t usage;
    };
    for (const auto& c : {Case{Qt::Key_Escape, "\x1b", 0x70029}, Case{Qt::Key_A, "a", 0x70004},
                          Case{Qt::Key_F12, "", 0x70045}, Case{Qt::Key_Shift, "", 0x700E1},
                          Case{Qt::Key_Udiaeresis, "ü", 0}}) {
        const HardwareKeyEvent event =
            hardwareKeyEvent({c.qtKey, 0, c.text, false, true, false, false});
        EXPECT_EQ(event.usage, c.usage) << c.qtKey;
    }
    // A press that is also a repeat gives Kind::repeat. A non-press gives Kind::up.
    const auto repeat = hardwareKeyEvent({Qt::Key_A, 38, "a", false, true, true, true});
    const auto release = hardwareKeyEvent({Qt::Key_A, 38, "a", false, false, false, true});
    EXPECT_EQ(repeat.kind, HardwareKeyEvent::Kind::repeat);
    EXPECT_EQ(release.kind, HardwareKeyEvent::Kind::up);
}

}  // namespace
}  // namespace pellory
