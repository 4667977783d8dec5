/*
 * Turns local key presses, shortcut taps and sticky modifiers into key-event messages handed to
 * the Sender, and remembers what is down on the remote so it can be let go. handleKeyEvent records
 * each forwarded hardware press in pressed_ by physical key and later sends its release. While a
 * sticky modifier is armed, a non-modifier press becomes a tap, and its physical key goes into
 * swallowed_ so its repeats and release are dropped. tap presses the modifiers, then the key, then
 * releases the modifiers in reverse. pressStickyForClick and releaseStickyAfterClick bracket a
 * click, and held_ is the modifier context sent with every tap message.
 */
#include "features/session/remote_keyboard.h"

#include <QList>

#include "services/wire/input_protocol.h"

namespace pellory {

namespace {
// The sentinel's filler; computeImeDelta counts how many of these survive at the start of the
// field.
constexpr char16_t kZeroWidthSpace = 0x200B;
// Sentinel length, so one delta yields at most four backspaces.
constexpr int kSentinelLength = 4;
}  // namespace

RemoteKey RemoteKey::letter(const QString& character) {
    // The name is lower-cased and hidForChar lower-cases as well, so "A" gives name "a" with code
    // 0x70004; anything but letters, digits and space gets code 0.
    return {character.toLower(), hidForChar(character)};
}

RemoteKey RemoteKey::function(int n) {
    // F1–F12 are 0x3A–0x45 on the keyboard page; F13–F24 continue at 0x68.
    const std::int64_t usage = n <= 12 ? 0x39 + n : 0x68 + (n - 13);
    return {QStringLiteral("f%1").arg(n), 0x70000 + usage};
}

std::int64_t hidForChar(const QString& text) {
    const QString lower = text.toLower();
    // Empty text, several characters, or a surrogate pair (two UTF-16 units) all give 0.
    if (lower.size() != 1) return 0;
    const char16_t c = lower.at(0).unicode();
    // Letters are consecutive usages, for example 'c' gives 0x70004 + 2 = 0x70006.
    if (c >= u'a' && c <= u'z') return 0x70004 + (c - u'a');
    // Digits 1 to 9 run on from 0x7001E, so '5' gives 0x70022; the usage for 0 follows 9, hence
    // its own case.
    if (c >= u'1' && c <= u'9') return 0x7001E + (c - u'1');
    if (c == u'0') return 0x70027;
    if (c == u' ') return 0x7002C;
    return 0;
}

std::optional<QString> printableChar(const QString& text) {
    // toUcs4 counts code points, so a character made of a surrogate pair counts as one and can
    // pass.
    const auto codePoints = text.toUcs4();
    if (codePoints.size() != 1) return std::nullopt;
    const char32_t c = codePoints.front();
    // Rejects C0 controls, DEL together with the C1 range (127 to 159), and the private-use area
    // U+E000 to U+F8FF.
    if (c <= 31 || (c >= 127 && c <= 159) || (c >= 0xE000 && c <= 0xF8FF)) return std::nullopt;
    return text;
}

RemoteKey modifierKey(RemoteModifier modifier) {
    switch (modifier) {
        case RemoteModifier::ctrl:
            return {QStringLiteral("controlleft"), 0x700E0};
        case RemoteModifier::alt:
            return {QStringLiteral("altleft"), 0x700E2};
        case RemoteModifier::shift:
            return {QStringLiteral("shiftleft"), 0x700E1};
        case RemoteModifier::meta:
            return {QStringLiteral("metaleft"), 0x700E3};
    }
    // Reached only for a value outside the enum; gives an empty name with code 0.
    return {};
}

QString modifierLabel(RemoteModifier modifier) {
    switch (modifier) {
        case RemoteModifier::ctrl:
            return QStringLiteral("Ctrl");
        case RemoteModifier::alt:
            return QStringLiteral("Alt");
        case RemoteModifier::shift:
            return QStringLiteral("Shift");
        case RemoteModifier::meta:
            return QStringLiteral("Win/Cmd");
    }
    return {};
}

QString modifierName(RemoteModifier modifier) {
    switch (modifier) {
        case RemoteModifier::ctrl:
            return QStringLiteral("ctrl");
        case RemoteModifier::alt:
            return QStringLiteral("alt");
        case RemoteModifier::shift:
            return QStringLiteral("shift");
        case RemoteModifier::meta:
            return QStringLiteral("meta");
    }
    return {};
}

std::optional<RemoteModifier> modifierFromName(const QString& name) {
    // Linear search over the four modifiers; an unknown name gives none.
    for (auto m : kRemoteModifiers) {
        if (modifierName(m) == name) return m;
    }
    return std::nullopt;
}

bool isModifierName(const QString& name) {
    // Prefix tests cover both sides, such as "controlright" and "shiftleft".
    return name.startsWith(QLatin1String("control")) || name.startsWith(QLatin1String("shift")) ||
           name.startsWith(QLatin1String("alt")) || name.startsWith(QLatin1String("meta")) ||
           name == QLatin1String("capslock") || name == QLatin1String("fn");
}

QString imeSentinel() { return QString(kSentinelLength, QChar(kZeroWidthSpace)); }

ImeDelta computeImeDelta(const QString& text) {
    // Counts leading zero-width spaces, at most four; the missing ones are the deletions and the
    // rest is new text. For example, three spaces followed by "hi" gives {1, "hi"}, and an empty
    // field gives {4, ""}.
    const int limit = std::min<int>(kSentinelLength, text.size());
    int kept = 0;
    while (kept < limit && text.at(kept).unicode() == kZeroWidthSpace) ++kept;
    return {kSentinelLength - kept, text.mid(kept)};
}

RemoteKeyboard::RemoteKeyboard(Sender send) : send_(std::move(send)) {}

void RemoteKeyboard::sendKey(const RemoteKey& key, bool down,
                             const std::optional<QString>& character, ModifierSet context, bool alt,
                             bool ctrl, bool meta, bool shift) {
    KeyEventArgs args;
    args.key = key.name.toStdString();
    args.code = key.code;
    // A character rides only on a press, and an empty one is left out.
    if (down && character && !character->isEmpty()) args.character = character->toStdString();
    args.down = down;
    // Each flag is the union of the local modifier argument and the context set; taps pass held_
    // as context, while hardware events pass the local states.
    args.shift = shift || context.has(RemoteModifier::shift);
    args.ctrl = ctrl || context.has(RemoteModifier::ctrl);
    args.alt = alt || context.has(RemoteModifier::alt);
    args.meta = meta || context.has(RemoteModifier::meta);
    send_(QString::fromStdString(InputProtocol::encodeKeyEvent(args)));
}

bool RemoteKeyboard::handleKeyEvent(const HardwareKeyEvent& event, bool alt, bool ctrl, bool meta,
                                    bool shift) {
    if (event.kind == HardwareKeyEvent::Kind::up) {
        // The release of a key that became a sticky tap is dropped, because the tap already sent
        // its own release.
        if (swallowed_.erase(event.physicalKey) > 0) return true;
        const auto found = pressed_.find(event.physicalKey);
        // A release for a key not in pressed_ sends nothing, yet it still counts as handled.
        if (found != pressed_.end()) {
            const RemoteKey key = found->second;
            pressed_.erase(found);
            sendKey(key, false, std::nullopt, {}, alt, ctrl, meta, shift);
        }
        return true;
    }
    if (swallowed_.count(event.physicalKey) > 0) return true;
    const auto known = pressed_.find(event.physicalKey);
    // A repeat reuses the key stored when the key was pressed, so the repeats and the release
    // carry the same name and code as the press.
    const RemoteKey key =
        known != pressed_.end() ? known->second : RemoteKey{event.name, event.usage};
    const auto character = printableChar(event.text);
    // Only a fresh press consumes the sticky modifiers, and modifier keys pass through so they can
    // be combined with the sticky ones.
    if (!sticky_.empty() && !isModifierName(key.name) &&
        event.kind == HardwareKeyEvent::Kind::down) {
        swallowed_.insert(event.physicalKey);
        tap(key, {}, character);
        return true;
    }
    // Recorded before sending so that releaseAll can undo it.
    pressed_[event.physicalKey] = key;
    sendKey(key, true, character, {}, alt, ctrl, meta, shift);
    return true;
}

void RemoteKeyboard::tap(const RemoteKey& key, ModifierSet modifiers,
                         std::optional<QString> character) {
    // Union of the requested and the sticky modifiers, in the fixed order ctrl, alt, shift, meta.
    std::vector<RemoteModifier> mods;
    for (auto m : kRemoteModifiers) {
        if (modifiers.has(m) || sticky_.has(m)) mods.push_back(m);
    }
    // Sticky modifiers are one-shot: they are cleared before sending, which notifies the listener.
    clearSticky();
    bool chord = false;
    for (auto m : mods) {
        held_.add(m);
        sendKey(modifierKey(m), true, std::nullopt, held_);
        // Shift alone keeps the character, so Shift+a still carries "A"; any other modifier turns
        // the tap into a chord without a character.
        if (m != RemoteModifier::shift) chord = true;
    }
    if (chord) character.reset();
    sendKey(key, true, character, held_);
    sendKey(key, false, std::nullopt, held_);
    // Released in reverse order, each release carrying the shrinking held_ as context.
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) {
        held_.remove(*it);
        sendKey(modifierKey(*it), false, std::nullopt, held_);
    }
}

void RemoteKeyboard::setSticky(ModifierSet value) {
    // The listener fires only on a real change.
    if (value == sticky_) return;
    sticky_ = value;
    if (stickyListener_) stickyListener_();
}

void RemoteKeyboard::toggleSticky(RemoteModifier modifier) {
    ModifierSet next = sticky_;
    if (next.has(modifier)) {
        next.remove(modifier);
    } else {
        next.add(modifier);
    }
    setSticky(next);
}

void RemoteKeyboard::clearSticky() { setSticky({}); }

void RemoteKeyboard::pressStickyForClick() {
    // Does nothing when nothing is armed or a click's modifiers are still held, so a second call
    // before the release cannot press them twice.
    if (sticky_.empty() || !clickModifiers_.empty()) return;
    const ModifierSet armed = sticky_;
    clearSticky();
    for (auto m : kRemoteModifiers) {
        if (!armed.has(m)) continue;
        // Remembered so that releaseStickyAfterClick releases exactly these.
        clickModifiers_.push_back(m);
        held_.add(m);
        sendKey(modifierKey(m), true, std::nullopt, held_);
    }
}

void RemoteKeyboard::releaseStickyAfterClick() {
    // With no matching press the list is empty and nothing is sent.
    for (auto it = clickModifiers_.rbegin(); it != clickModifiers_.rend(); ++it) {
        held_.remove(*it);
        sendKey(modifierKey(*it), false, std::nullopt, held_);
    }
    clickModifiers_.clear();
}

bool RemoteKeyboard::tapCharWithSticky(const QString& character) {
    if (sticky_.empty()) return false;
    // Space is named "space", and any other character by its lower-case text.
    const RemoteKey key = character == QLatin1String(" ")
                              ? RemoteKey{QStringLiteral("space"), hidForChar(character)}
                              : RemoteKey{character.toLower(), hidForChar(character)};
    tap(key, {}, character);
    return true;
}

void RemoteKeyboard::releaseAll() {
    // Every forwarded key is released with an empty context and no local flags.
    for (const auto& [physical, key] : pressed_) sendKey(key, false, std::nullopt, {});
    pressed_.clear();
    swallowed_.clear();
    // Also lets go of the modifiers held for a click before held_ is emptied.
    releaseStickyAfterClick();
    held_ = {};
}

}  // namespace pellory
