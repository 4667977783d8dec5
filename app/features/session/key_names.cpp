/*
 * Turns a Qt key event into the host's lower-case key name and a keyboard-page HID usage.
 * hardwareKeyEvent is the entry point. It settles the usage first: from the X11 key code through
 * the evdev table, else from the named-key table, the modifier switch, the function keys or the
 * character. It then hands that usage to keyNameForQt, which uses it only to tell left from right
 * modifiers. Both tables are searched linearly, and the first matching row wins.
 */
#include "features/session/key_names.h"

#include <Qt>

#include <utility>

namespace pellory {

namespace {

// One row of kNamedKeys. Several Qt keys may share a row's name and usage, as Tab and Backtab do,
// so a shifted Tab still reports "tab".
struct NamedKey {
    int qtKey;
    const char* name;
    std::int64_t usage;  // without the page; 0 when none
};

// Keys whose name is not their character.
constexpr NamedKey kNamedKeys[] = {
    {Qt::Key_Escape, "escape", 0x29},
    {Qt::Key_Tab, "tab", 0x2B},
    {Qt::Key_Backtab, "tab", 0x2B},
    {Qt::Key_Backspace, "backspace", 0x2A},
    {Qt::Key_Return, "enter", 0x28},
    {Qt::Key_Enter, "numpadenter", 0x58},
    {Qt::Key_Insert, "insert", 0x49},
    {Qt::Key_Delete, "delete", 0x4C},
    {Qt::Key_Pause, "pause", 0x48},
    {Qt::Key_Print, "printscreen", 0x46},
    {Qt::Key_SysReq, "printscreen", 0x46},
    {Qt::Key_Home, "home", 0x4A},
    {Qt::Key_End, "end", 0x4D},
    {Qt::Key_Left, "arrowleft", 0x50},
    {Qt::Key_Up, "arrowup", 0x52},
    {Qt::Key_Right, "arrowright", 0x4F},
    {Qt::Key_Down, "arrowdown", 0x51},
    {Qt::Key_PageUp, "pageup", 0x4B},
    {Qt::Key_PageDown, "pagedown", 0x4E},
    {Qt::Key_CapsLock, "capslock", 0x39},
    {Qt::Key_NumLock, "numlock", 0x53},
    {Qt::Key_ScrollLock, "scrolllock", 0x47},
    {Qt::Key_Menu, "contextmenu", 0x65},
    {Qt::Key_Space, "space", 0x2C},
    {Qt::Key_VolumeDown, "audiovolumedown", 0x81},
    {Qt::Key_VolumeUp, "audiovolumeup", 0x80},
    {Qt::Key_VolumeMute, "audiovolumemute", 0x7F},
    {Qt::Key_AltGr, "altright", 0xE6},
};

// Modifier keys: left or right is told by the physical key.
std::optional<QString> modifierNameFor(int qtKey, std::int64_t usage) {
    // Here usage already carries the page (0x70000 added), unlike the table rows. A usage of 0,
    // meaning unknown, therefore always counts as left.
    const bool right = usage >= 0x700E4 && usage <= 0x700E7;
    switch (qtKey) {
        case Qt::Key_Shift:
            return right ? "shiftright" : "shiftleft";
        case Qt::Key_Control:
            return right ? "controlright" : "controlleft";
        case Qt::Key_Alt:
            return right ? "altright" : "altleft";
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
            // Super_R is right even without a usage, because its Qt key already names the side.
            // Meta and Super_L follow the usage.
            return (right || qtKey == Qt::Key_Super_R) ? "metaright" : "metaleft";
        default:
            return std::nullopt;
    }
}

// Page-less usage of a modifier for when no scan code gave one. Shift, Control and Alt carry no
// side in their Qt key, so they always get the left usage. Any other key gives 0.
std::int64_t modifierUsageFor(int qtKey) {
    switch (qtKey) {
        case Qt::Key_Shift:
            return 0xE1;
        case Qt::Key_Control:
            return 0xE0;
        case Qt::Key_Alt:
            return 0xE2;
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
            return 0xE3;
        case Qt::Key_Super_R:
            return 0xE7;
        default:
            return 0;
    }
}

// evdev code → keyboard-page usage (the inverse of the kernel's HID
// keyboard map), for the codes a PC keyboard produces.
constexpr std::pair<int, int> kEvdevUsages[] = {
    {1, 0x29},   {2, 0x1E},   {3, 0x1F},   {4, 0x20},   {5, 0x21},   {6, 0x22},   {7, 0x23},
    {8, 0x24},   {9, 0x25},   {10, 0x26},  {11, 0x27},  {12, 0x2D},  {13, 0x2E},  {14, 0x2A},
    {15, 0x2B},  {16, 0x14},  {17, 0x1A},  {18, 0x08},  {19, 0x15},  {20, 0x17},  {21, 0x1C},
    {22, 0x18},  {23, 0x0C},  {24, 0x12},  {25, 0x13},  {26, 0x2F},  {27, 0x30},  {28, 0x28},
    {29, 0xE0},  {30, 0x04},  {31, 0x16},  {32, 0x07},  {33, 0x09},  {34, 0x0A},  {35, 0x0B},
    {36, 0x0D},  {37, 0x0E},  {38, 0x0F},  {39, 0x33},  {40, 0x34},  {41, 0x35},  {42, 0xE1},
    {43, 0x31},  {44, 0x1D},  {45, 0x1B},  {46, 0x06},  {47, 0x19},  {48, 0x05},  {49, 0x11},
    {50, 0x10},  {51, 0x36},  {52, 0x37},  {53, 0x38},  {54, 0xE5},  {55, 0x55},  {56, 0xE2},
    {57, 0x2C},  {58, 0x39},  {59, 0x3A},  {60, 0x3B},  {61, 0x3C},  {62, 0x3D},  {63, 0x3E},
    {64, 0x3F},  {65, 0x40},  {66, 0x41},  {67, 0x42},  {68, 0x43},  {69, 0x53},  {70, 0x47},
    {71, 0x5F},  {72, 0x60},  {73, 0x61},  {74, 0x56},  {75, 0x5C},  {76, 0x5D},  {77, 0x5E},
    {78, 0x57},  {79, 0x59},  {80, 0x5A},  {81, 0x5B},  {82, 0x62},  {83, 0x63},  {86, 0x64},
    {87, 0x44},  {88, 0x45},  {96, 0x58},  {97, 0xE4},  {98, 0x54},  {99, 0x46},  {100, 0xE6},
    {102, 0x4A}, {103, 0x52}, {104, 0x4B}, {105, 0x50}, {106, 0x4F}, {107, 0x4D}, {108, 0x51},
    {109, 0x4E}, {110, 0x49}, {111, 0x4C}, {119, 0x48}, {125, 0xE3}, {126, 0xE7},
};

// Returns a pointer into the static table, valid for the whole program, or null when no row has
// this Qt key.
const NamedKey* findNamed(int qtKey) {
    for (const auto& entry : kNamedKeys) {
        if (entry.qtKey == qtKey) return &entry;
    }
    return nullptr;
}

// Only asked when Qt reported the keypad modifier. Digits give numpad0 to numpad9, e.g. Qt::Key_7
// gives "numpad7". Comma and period both give "numpaddecimal".
std::optional<QString> keypadName(int qtKey) {
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) {
        return QStringLiteral("numpad%1").arg(qtKey - Qt::Key_0);
    }
    switch (qtKey) {
        case Qt::Key_Plus:
            return QStringLiteral("numpadadd");
        case Qt::Key_Minus:
            return QStringLiteral("numpadsubtract");
        case Qt::Key_Asterisk:
            return QStringLiteral("numpadmultiply");
        case Qt::Key_Slash:
            return QStringLiteral("numpaddivide");
        case Qt::Key_Period:
        case Qt::Key_Comma:
            return QStringLiteral("numpaddecimal");
        case Qt::Key_Equal:
            return QStringLiteral("numpadequal");
        case Qt::Key_Enter:
            return QStringLiteral("numpadenter");
        default:
            return std::nullopt;
    }
}

}  // namespace

// X11 key codes are evdev codes plus 8, so codes below 8 map to no key. Example: key code 9 →
// evdev 1 → row {1, 0x29} → 0x70029. An evdev code absent from the table gives 0.
std::int64_t usageForX11KeyCode(std::uint32_t keyCode) {
    if (keyCode < 8) return 0;
    const int evdev = static_cast<int>(keyCode) - 8;
    for (const auto& [code, usage] : kEvdevUsages) {
        if (code == evdev) return 0x70000 + usage;
    }
    return 0;
}

QString keyNameForQt(int qtKey, const QString& text, bool keypad, std::int64_t usage) {
    // The order matters. Modifiers go first so their side is kept. The keypad check precedes the
    // others so keypad digits and operators do not fall through to their plain characters.
    if (auto modifier = modifierNameFor(qtKey, usage)) return *modifier;
    if (keypad) {
        if (auto name = keypadName(qtKey)) return *name;
    }
    // Qt's F-key codes are consecutive, so Qt::Key_F5 gives "f5".
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F35) {
        return QStringLiteral("f%1").arg(qtKey - Qt::Key_F1 + 1);
    }
    if (const NamedKey* named = findNamed(qtKey)) return QString::fromLatin1(named->name);
    // Printable keys are named by the character they produce; a letter key
    // pressed with Ctrl gives a control character, so Qt's key code (which
    // is the unshifted Latin letter) names it then.
    if (auto character = printableChar(text)) return character->toLower();
    // Qt codes from Space to AsciiTilde equal their ASCII characters, so Qt::Key_A (0x41) yields
    // "a". A Ctrl+letter, whose text is a control character, ends here.
    if (qtKey >= Qt::Key_Space && qtKey <= Qt::Key_AsciiTilde)
        return QString(QChar(qtKey)).toLower();
    // Qt key codes below 0x01000000 are Unicode code points. Codes at or above it are Qt's special
    // keys, which end as "unknown" when nothing earlier named them.
    if (qtKey > 0 && qtKey < 0x01000000) {
        const char32_t codePoint = static_cast<char32_t>(qtKey);
        if (auto character = printableChar(QString::fromUcs4(&codePoint, 1)))
            return character->toLower();
    }
    return QStringLiteral("unknown");
}

HardwareKeyEvent hardwareKeyEvent(const QtKeyInput& input) {
    // A release is up whatever autoRepeat says. Only a press can be a repeat.
    HardwareKeyEvent event;
    event.kind = !input.press       ? HardwareKeyEvent::Kind::up
                 : input.autoRepeat ? HardwareKeyEvent::Kind::repeat
                                    : HardwareKeyEvent::Kind::down;
    // The scan code is read as an X11 key code only when input.x11 is set. Otherwise the usage is
    // rebuilt from the Qt key below.
    std::int64_t usage = input.x11 ? usageForX11KeyCode(input.nativeScanCode) : 0;
    if (usage == 0) {
        // Fallbacks in order. The named-key and modifier branches add the page to a page-less
        // usage. The function-key and character branches store their helpers' values as returned.
        if (const NamedKey* named = findNamed(input.key); named && named->usage != 0) {
            usage = 0x70000 + named->usage;
        } else if (const auto modifier = modifierUsageFor(input.key); modifier != 0) {
            usage = 0x70000 + modifier;
        } else if (input.key >= Qt::Key_F1 && input.key <= Qt::Key_F24) {
            usage = RemoteKey::function(input.key - Qt::Key_F1 + 1).code;
        } else if (input.key >= Qt::Key_0 && input.key <= Qt::Key_Z) {
            // Qt codes from '0' to 'Z' equal their ASCII characters, so the key code becomes a
            // one-character string for hidForChar.
            usage = hidForChar(QString(QChar(input.key)));
        }
    }
    event.usage = usage;
    // Without a native scan code, the Qt key with the top bit set serves as the physical key id,
    // e.g. Qt::Key_A gives 0x80000041.
    event.physicalKey = input.nativeScanCode != 0
                            ? input.nativeScanCode
                            : 0x80000000u | static_cast<std::uint32_t>(input.key);
    // The name gets the final usage, so a modifier is named right only when a usage source found
    // its right-hand usage.
    event.name = keyNameForQt(input.key, input.text, input.keypad, usage);
    event.text = input.text;
    return event;
}

}  // namespace pellory
