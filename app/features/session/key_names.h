#pragma once

#include <QString>

#include <cstdint>

#include "features/session/remote_keyboard.h"

namespace pellory {

// Turns a Qt key event into the names and codes the host's key table
// understands. Qt gives no key labels of the "arrowup" / "shiftleft" kind,
// so named keys come from a table; printable keys are named by their
// character. The physical key's HID usage comes from the X11 key code where
// there is one (it names the key's place on the keyboard, whatever the
// layout), else from the named-key table or the character.
struct QtKeyInput {
    int key = 0;                       // Qt::Key
    std::uint32_t nativeScanCode = 0;  // X11: evdev code + 8; 0 when unknown
    QString text;
    bool keypad = false;  // Qt::KeypadModifier
    bool press = true;
    bool autoRepeat = false;
    bool x11 = true;  // the scan code is an X11 key code
};

// Lower-case host key name of a Qt key, "unknown" when neither the table
// nor the text gives one.
QString keyNameForQt(int qtKey, const QString& text, bool keypad, std::int64_t usage);

// HID usage (page 7 in the upper bits) of an X11 key code; 0 when unknown.
std::int64_t usageForX11KeyCode(std::uint32_t keyCode);

HardwareKeyEvent hardwareKeyEvent(const QtKeyInput& input);

}  // namespace pellory
