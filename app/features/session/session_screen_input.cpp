// The session screen's input: mouse, wheel, keys and the on-screen keyboard.
#include <QGuiApplication>
#include <QList>

#include <algorithm>

#include "features/session/key_combinations.h"
#include "features/session/key_names.h"
#include "features/session/session_screen_model.h"
#include "services/session/webrtc_session_manager.h"
#include "services/wire/input_protocol.h"

namespace pellory {

namespace {

// Qt's modifier flags split into booleans; keypad goes into the key naming, and the other four
// accompany the event to the remote keyboard.
struct LocalModifiers {
    bool alt, ctrl, meta, shift, keypad;
};
LocalModifiers localModifiers(int modifiers) {
    return {(modifiers & Qt::AltModifier) != 0, (modifiers & Qt::ControlModifier) != 0,
            (modifiers & Qt::MetaModifier) != 0, (modifiers & Qt::ShiftModifier) != 0,
            (modifiers & Qt::KeypadModifier) != 0};
}

// "xcb" is Qt's platform name for X11; the result is passed on to hardwareKeyEvent.
bool isX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }
}  // namespace

void SessionScreenModel::mousePressed(double x, double y, int buttons) {
    if (!connected()) return;
    // Every press also calls unlockAudio on the engine.
    if (engine_) engine_->unlockAudio();
    // Focus returns to the video only while the on-screen keyboard is closed, so an open field
    // keeps its focus.
    if (!liveKeyboardShown_) emit videoFocusRequested();
    pointer_.mouseDown({x, y}, buttons);
}

void SessionScreenModel::mouseMoved(double x, double y, int buttons) {
    // Touch gestures go on from where the mouse left the cursor.
    if (const auto norm = normAt(x, y)) {
        if (touchCursor_) {
            touchCursor_.reset();
            emit changed();
        }
        touch_.setCursorNorm(*norm);
    }
    pointer_.mouseMove({x, y}, buttons);
}

std::optional<QPointF> SessionScreenModel::normAt(double x, double y) const {
    const auto mapped = pointer_.map({x, y});
    // None when the box is not laid out; a point outside the box still gives a position clamped
    // onto it.
    if (!mapped) return std::nullopt;
    return mapped->norm;
}

void SessionScreenModel::prepareTouch() {
    // The first touch switches the screen into touch UI, once.
    if (!touchUiActive_) {
        touchUiActive_ = true;
        emit changed();
    }
    // The touch mode and right-click mode are reapplied from settings on every touch event, so a
    // changed setting applies from the next touch.
    const TouchMode stored = touchpadModeOn() ? TouchMode::touchpad : TouchMode::trackpad;
    if (touch_.mode() != stored) touch_.setMode(stored);
    touch_.setRightClickMode(rightClickMode_);
}

void SessionScreenModel::touchPressed(double x, double y, int id) {
    if (!connected()) return;
    if (engine_) engine_->unlockAudio();
    if (!liveKeyboardShown_) emit videoFocusRequested();
    prepareTouch();
    touch_.pointerDown({x, y}, normAt(x, y), id);
}

void SessionScreenModel::touchMoved(double x, double y, int id) {
    if (!connected()) return;
    prepareTouch();
    // Moves also pass the video box size and the current zoom to the touch model.
    touch_.pointerMove({x, y}, normAt(x, y), id, pointer_.videoBox().size(), zoom());
}

void SessionScreenModel::touchReleased(double x, double y, int id) {
    if (connected()) {
        touch_.pointerUp({x, y}, normAt(x, y), id);
    } else {
        // When disconnected, lifting a finger just resets the touch state.
        touch_.reset();
    }
}

void SessionScreenModel::touchCanceled(int id) { touch_.pointerCancel(id); }

void SessionScreenModel::mouseReleased(double x, double y, int buttons) {
    pointer_.mouseUp({x, y}, buttons);
}

void SessionScreenModel::mouseCanceled() { pointer_.mouseCancel(); }

void SessionScreenModel::wheel(double angleDx, double angleDy, double pixelDx, double pixelDy) {
    // wheelScrollDelta combines the angle and pixel deltas into one scroll.
    pointer_.wheel(wheelScrollDelta({angleDx, angleDy}, {pixelDx, pixelDy}));
}

void SessionScreenModel::pinch(double scale, double focalX, double focalY, double moveX,
                               double moveY) {
    pointer_.touchPinchZoom(scale, {focalX, focalY}, {moveX, moveY});
}

void SessionScreenModel::resetZoom() { pointer_.resetZoom(); }

bool SessionScreenModel::keyEvent(int key, quint32 nativeScanCode, const QString& text,
                                  int modifiers, bool autoRepeat, bool press) {
    // Returns false when disconnected, so the caller treats the key as unhandled.
    if (!connected()) return false;
    const auto mods = localModifiers(modifiers);
    const HardwareKeyEvent event =
        hardwareKeyEvent({key, nativeScanCode, text, mods.keypad, press, autoRepeat, isX11()});
    return keyboard_.handleKeyEvent(event, mods.alt, mods.ctrl, mods.meta, mods.shift);
}

bool SessionScreenModel::imeKeyEvent(int key, quint32 nativeScanCode, const QString& text,
                                     int modifiers, bool autoRepeat, bool press) {
    if (!connected()) return false;
    const auto mods = localModifiers(modifiers);
    const HardwareKeyEvent event =
        hardwareKeyEvent({key, nativeScanCode, text, mods.keypad, press, autoRepeat, isX11()});
    // A release for a key the remote never got as pressed is left to the field.
    if (!press && !keyboard_.isDown(event.physicalKey)) return false;
    const bool chord = mods.ctrl || mods.meta || mods.alt;
    // Without Ctrl, Meta or Alt, printable characters, Backspace and Enter stay in the hidden
    // field and reach the remote through the text delta; other keys, such as arrows, are sent as
    // hardware keys.
    if (!chord) {
        // Left to the field, and so to the delta of its text.
        if (printableChar(text)) return false;
        if (key == Qt::Key_Backspace || key == Qt::Key_Return || key == Qt::Key_Enter) return false;
    }
    return keyboard_.handleKeyEvent(event, mods.alt, mods.ctrl, mods.meta, mods.shift);
}

bool SessionScreenModel::imeTextChanged(const QString& text, bool composing) {
    // A composition is sent once it is finished.
    if (composing || text == imeSentinel()) return false;
    const ImeDelta delta = computeImeDelta(text);
    sendImeDelta(delta);
    return true;
}

void SessionScreenModel::sendImeDelta(const ImeDelta& delta) {
    if (!connected()) return;
    // The deleted sentinel characters become backspace taps before any inserted text.
    for (int i = 0; i < delta.backspaces; ++i) tapKey(RemoteKey::backspace());
    QString inserted = delta.text;
    inserted.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    // Each newline becomes an Enter tap between pieces: "a\r\nb" gives "a", Enter, "b", and a
    // trailing newline leaves an empty last piece, so it sends only Enter.
    const QStringList pieces = inserted.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (i > 0) tapKey(RemoteKey::enter());
        QString piece = pieces.at(i);
        // Zero-width spaces left over from the sentinel are never typed.
        piece.remove(QChar(0x200B));
        if (piece.isEmpty()) continue;
        // A single code point becomes a key tap when sticky modifiers are armed; otherwise the
        // piece is typed as text.
        if (piece.toUcs4().size() == 1 && keyboard_.tapCharWithSticky(piece)) continue;
        sendText(piece);
    }
}

void SessionScreenModel::imeSubmitted() {
    // Sends Enter and keeps the field focused for further typing.
    if (connected()) tapKey(RemoteKey::enter());
    emit imeFocusRequested();
}

void SessionScreenModel::toggleIme() {
    // Focus follows the toggle; closing moves it to the video only while connected.
    liveKeyboardShown_ = !liveKeyboardShown_;
    emit changed();
    if (liveKeyboardShown_) {
        emit imeFocusRequested();
    } else if (connected()) {
        emit videoFocusRequested();
    }
}

void SessionScreenModel::imeFocusLost() {
    // Acts only while the keyboard is shown, so changed() is not emitted twice.
    if (!liveKeyboardShown_) return;
    liveKeyboardShown_ = false;
    emit changed();
}

bool SessionScreenModel::tapKey(const RemoteKey& key, ModifierSet modifiers) {
    if (!connected()) return false;
    keyboard_.tap(key, modifiers);
    return true;
}

void SessionScreenModel::tapNamedKey(const QString& name) {
    // An unknown name does nothing.
    if (name == QLatin1String("escape"))
        tapKey(RemoteKey::escape());
    else if (name == QLatin1String("tab"))
        tapKey(RemoteKey::tab());
    else if (name == QLatin1String("enter"))
        tapKey(RemoteKey::enter());
    else if (name == QLatin1String("backspace"))
        tapKey(RemoteKey::backspace());
}

void SessionScreenModel::specialKey(const QString& action) {
    if (action.startsWith(QLatin1String("sticky:"))) {
        // For "sticky:ctrl", mid(7) is "ctrl"; an unknown modifier name is ignored.
        if (auto modifier = modifierFromName(action.mid(7))) keyboard_.toggleSticky(*modifier);
        return;
    }
    if (action == QLatin1String("text")) {
        emit sendTextRequested();
        return;
    }
    if (action == QLatin1String("sync_clip")) {
        detach(syncClipboard());
        return;
    }
    if (action == QLatin1String("paste_local")) {
        detach(pasteLocalClipboard());
        return;
    }
    // Any other action maps to a shortcut for the remote's platform; an unknown action does
    // nothing.
    if (auto shortcut = shortcutForAction(action, remoteIsMac())) {
        tapKey(shortcut->key, shortcut->modifiers);
    }
}

void SessionScreenModel::sendText(const QString& text) {
    if (text.isEmpty() || !connected()) return;
    // A long paste goes in pieces that each stay far below the data
    // channel's message limit; a piece never splits a surrogate pair.
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype length = std::min<qsizetype>(kTypeTextPiece, text.size() - start);
        // When a piece would end on a high surrogate with more text to come, it is cut one unit
        // short, so the whole pair goes into the next piece.
        if (start + length < text.size() && text.at(start + length - 1).isHighSurrogate()) --length;
        const QString piece = text.mid(start, length);
        // Each piece goes out as its own type-text message through the reliable send.
        sendReliable(QString::fromStdString(InputProtocol::encodeTypeText(piece.toStdString())));
        start += length;
    }
}

void SessionScreenModel::releaseAllInput() {
    // Drops the touch gestures and releases every mouse button and key the remote holds.
    touch_.reset();
    pointer_.releaseAll();
    keyboard_.releaseAll();
}

}  // namespace pellory
