#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace pellory {

// A key as the host's key table knows it: a lower-case name and the USB HID
// usage with its page in the upper 16 bits (keyboard page 7: "a" is
// 0x70004), or 0 when no code is known.
struct RemoteKey {
    QString name;
    std::int64_t code = 0;

    static RemoteKey letter(const QString& character);
    static RemoteKey function(int n);  // F1 … F24
    static RemoteKey escape() { return {QStringLiteral("escape"), 0x70029}; }
    static RemoteKey tab() { return {QStringLiteral("tab"), 0x7002B}; }
    static RemoteKey enter() { return {QStringLiteral("enter"), 0x70028}; }
    static RemoteKey backspace() { return {QStringLiteral("backspace"), 0x7002A}; }
    static RemoteKey del() { return {QStringLiteral("delete"), 0x7004C}; }
    static RemoteKey space() { return {QStringLiteral("space"), 0x7002C}; }
    static RemoteKey arrowUp() { return {QStringLiteral("arrowup"), 0x70052}; }
    static RemoteKey digit4() { return {QStringLiteral("4"), 0x70021}; }
    static RemoteKey printScreen() { return {QStringLiteral("printscreen"), 0x70046}; }
    static RemoteKey meta() { return {QStringLiteral("metaleft"), 0x700E3}; }

    bool operator==(const RemoteKey&) const = default;
};

// Keyboard-page usage of a one-character text: letters, digits and space;
// 0 for anything else.
std::int64_t hidForChar(const QString& text);

// The text when it is exactly one printable code point (no control
// characters, no C1 range, no private-use symbols that some platforms put
// into function keys' text); none otherwise.
std::optional<QString> printableChar(const QString& text);

// Held and sticky modifiers, always walked in this order (released in the
// reverse one).
enum class RemoteModifier { ctrl, alt, shift, meta };
inline constexpr RemoteModifier kRemoteModifiers[] = {RemoteModifier::ctrl, RemoteModifier::alt,
                                                      RemoteModifier::shift, RemoteModifier::meta};
RemoteKey modifierKey(RemoteModifier modifier);
QString modifierLabel(RemoteModifier modifier);  // "Ctrl", "Alt", "Shift", "Win/Cmd"
QString modifierName(RemoteModifier modifier);   // "ctrl", "alt", "shift", "meta"
std::optional<RemoteModifier> modifierFromName(const QString& name);

class ModifierSet {
public:
    ModifierSet() = default;
    ModifierSet(std::initializer_list<RemoteModifier> modifiers) {
        for (auto m : modifiers) add(m);
    }
    bool has(RemoteModifier m) const { return bits_ & bit(m); }
    void add(RemoteModifier m) { bits_ |= bit(m); }
    void remove(RemoteModifier m) { bits_ &= ~bit(m); }
    bool empty() const { return bits_ == 0; }
    bool operator==(const ModifierSet&) const = default;

private:
    static unsigned bit(RemoteModifier m) { return 1u << static_cast<unsigned>(m); }
    unsigned bits_ = 0;
};

// Names the host treats as modifier keys; they never consume sticky
// modifiers.
bool isModifierName(const QString& keyName);

// A key event of the local keyboard, already named (see key_names.h).
struct HardwareKeyEvent {
    enum class Kind { down, repeat, up };
    Kind kind = Kind::down;
    // Identifies the physical key between its press and its release.
    std::uint32_t physicalKey = 0;
    // The physical key's HID usage with its page, 0 when unknown.
    std::int64_t usage = 0;
    QString name;
    QString text;
};

// What the on-screen keyboard did to the hidden field: characters of the
// sentinel it deleted and text it added.
struct ImeDelta {
    int backspaces = 0;
    QString text;
    bool operator==(const ImeDelta&) const = default;
};

// The hidden field's resting value: four zero-width spaces, caret after
// them. Edits show as deleted sentinel characters and added text.
QString imeSentinel();
ImeDelta computeImeDelta(const QString& text);

// Sends the viewer's keyboard to the remote desk as "ke" messages: hardware
// keys with their physical HID usage and character, taps of shortcuts with
// modifiers, and the sticky modifiers a touch user arms for the next key or
// click.
//
// Guarantees: every key or modifier this model sent down is sent up again,
// at the latest by releaseAll(); a key whose press became a sticky tap has
// its repeats and release swallowed; Ctrl, Alt and meta chords never carry
// a character (the host would type it instead of running the shortcut).
class RemoteKeyboard {
public:
    using Sender = std::function<void(const QString& message)>;

    explicit RemoteKeyboard(Sender send);

    // Local modifier states accompany every hardware event.
    bool handleKeyEvent(const HardwareKeyEvent& event, bool alt, bool ctrl, bool meta, bool shift);
    void tap(const RemoteKey& key, ModifierSet modifiers = {},
             std::optional<QString> character = std::nullopt);

    ModifierSet sticky() const { return sticky_; }
    void toggleSticky(RemoteModifier modifier);
    void clearSticky();
    // Called whenever the sticky set changes.
    void setStickyListener(std::function<void()> listener) {
        stickyListener_ = std::move(listener);
    }

    // Around mouse clicks: the sticky modifiers are held for the click.
    void pressStickyForClick();
    void releaseStickyAfterClick();

    // A character of the on-screen keyboard; false when no sticky modifier
    // is armed (the caller types it as text).
    bool tapCharWithSticky(const QString& character);

    void releaseAll();
    bool isDown(std::uint32_t physicalKey) const { return pressed_.count(physicalKey) > 0; }

private:
    void sendKey(const RemoteKey& key, bool down, const std::optional<QString>& character,
                 ModifierSet context, bool alt = false, bool ctrl = false, bool meta = false,
                 bool shift = false);
    void setSticky(ModifierSet value);

    Sender send_;
    ModifierSet sticky_;
    std::map<std::uint32_t, RemoteKey> pressed_;
    std::set<std::uint32_t> swallowed_;
    std::vector<RemoteModifier> clickModifiers_;
    ModifierSet held_;
    std::function<void()> stickyListener_;
};

}  // namespace pellory
