/*
 * Turns remote input requests into backend injections and records every key and button it leaves
 * down, so releaseAll can undo them. Pointer calls map a normalized position through the monitor
 * cache into one absolute move, with an optional button flag. Key events resolve a key from its
 * HID usage or its name, then inject it with temporary modifiers or type its character as Unicode.
 * Failed sends are logged through the backend's debug output and do not stop the call.
 */
#include "input/input_injector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "input/key_tables.h"
#include "utf.h"

namespace remote_input {

namespace mf = mouse_flags;

// The 128-byte buffer makes snprintf truncate a long line rather than overflow it.
void InputInjector::logFailure(const char* kind) {
    char line[128];
    std::snprintf(line, sizeof line, "remote_input: SendInput(%s) failed, error %lu\n", kind,
                  backend_.lastError());
    backend_.debugOutput(line);
}

// Move, virtual-desk and absolute flags are always set, and the caller's button flag, if any, is
// ored in.
bool InputInjector::sendMouse(double x, double y, int displayIndex, std::uint32_t buttonFlags) {
    monitors_.refresh(false);
    PointerTarget target = mapNormalizedPosition(monitors_.snapshot(), x, y, displayIndex);
    bool ok =
        backend_.sendPointer(target, mf::kMove | mf::kVirtualDesk | mf::kAbsolute | buttonFlags);
    if (!ok) logFailure("mouse");
    return ok;
}

void InputInjector::mouseMove(double x, double y, int displayIndex) {
    sendMouse(x, y, displayIndex, 0);
}

void InputInjector::mouseButton(int button, bool down, double x, double y, int displayIndex) {
    // Any button outside 0..2 becomes the left button, which keeps the index inside kDown and kUp.
    if (button < 0 || button > 2) button = 0;
    static constexpr std::uint32_t kDown[3] = {mf::kLeftDown, mf::kRightDown, mf::kMiddleDown};
    static constexpr std::uint32_t kUp[3] = {mf::kLeftUp, mf::kRightUp, mf::kMiddleUp};
    bool ok = sendMouse(x, y, displayIndex, down ? kDown[button] : kUp[button]);
    // A press is recorded only when injection succeeded, but a release always clears the record,
    // so a failed press never gets a release from releaseAll.
    if (down) {
        if (ok) pressedButtons_.insert(button);
    } else {
        pressedButtons_.erase(button);
    }
}

void InputInjector::sendWheel(double amount, bool horizontal) {
    // 40 units make one 120-step notch: 40 gives 120, 10 gives 30, and 0.1 rounds to 0 and sends
    // nothing.
    long data = std::lround(amount * 120.0 / 40.0);
    if (data == 0) return;
    if (!backend_.sendWheel(static_cast<int>(data), horizontal)) logFailure("wheel");
}

void InputInjector::mouseScroll(double dx, double dy) {
    // A peer's delta is bounded per message: an absurd one would overflow the
    // notch arithmetic and make the X backend emit millions of wheel clicks.
    constexpr double kMaxScroll = 10'000;
    // Non-finite or zero deltas are skipped; horizontal is negated, so dx = 40 sends -120, and the
    // clamp caps each wheel at 30000.
    if (std::isfinite(dy) && dy != 0) sendWheel(std::clamp(dy, -kMaxScroll, kMaxScroll), false);
    if (std::isfinite(dx) && dx != 0) sendWheel(-std::clamp(dx, -kMaxScroll, kMaxScroll), true);
}

void InputInjector::sendKey(const KeyInfo& info, bool down) {
    if (!backend_.sendKey(info, down)) logFailure("key");
}

void InputInjector::typeUnits(const std::u16string& units) {
    if (units.empty()) return;
    if (!backend_.sendUnicode(units)) logFailure("unicode");
}

KeyInfo InputInjector::keyInfoFromVk(std::uint16_t vk) {
    // The low byte is the scan code and a high byte of 0xE0 marks it extended: 0xE01D gives scan
    // 0x1D, extended.
    std::uint32_t answer = backend_.vkToScanEx(vk);
    KeyInfo info;
    info.vk = vk;
    info.scan = static_cast<std::uint16_t>(answer & 0xFF);
    info.extended = ((answer >> 8) & 0xFF) == 0xE0;
    // This fixed set of virtual keys is flagged extended whatever the mapping answered.
    if ((vk >= 0x21 && vk <= 0x28) || (vk >= 0x2C && vk <= 0x2E) || (vk >= 0x5B && vk <= 0x5D) ||
        vk == 0x6F || vk == 0x90 || vk == 0xA3 || vk == 0xA5 || (vk >= 0xAD && vk <= 0xB3)) {
        info.extended = true;
    }
    info.layoutDependent = false;
    return info;
}

std::optional<KeyInfo> InputInjector::resolveHid(std::uint32_t hid) {
    std::optional<KeyInfo> entry = lookupHid(hid);
    if (!entry) return std::nullopt;
    KeyInfo info = *entry;
    // Layout-dependent entries take their vk from the scan code under the foreground layout,
    // keeping the table's vk when that answers 0; a key still at vk 0 cannot be injected and
    // resolves to nothing.
    if (info.layoutDependent && info.scan != 0) {
        std::uint16_t vk = backend_.scanToVkEx(info.scan);
        if (vk != 0) info.vk = vk;
    }
    if (info.vk == 0) return std::nullopt;
    if (info.scan == 0) {
        KeyInfo byVk = keyInfoFromVk(info.vk);
        info.scan = byVk.scan;
        info.extended = info.extended || byVk.extended;
    }
    return info;
}

std::optional<KeyInfo> InputInjector::resolveKey(std::uint32_t hid, const std::string& key) {
    // A nonzero HID is tried first; when it is 0 or unknown, the name is normalized, looked up and
    // its HID resolved the same way.
    if (hid != 0) {
        if (auto info = resolveHid(hid)) return info;
    }
    if (auto named = lookupKeyName(key)) return resolveHid(*named);
    return std::nullopt;
}

void InputInjector::sendKeyWithModifiers(const KeyInfo& info, bool shift, bool ctrl, bool alt,
                                         bool meta) {
    // Temporary modifiers are added only for a non-modifier key and only when neither side is
    // already held; they go down Ctrl, Alt, Shift, Meta, then the key, then they come up in
    // reverse, leaving just the key pressed and recorded.
    std::vector<KeyInfo> temporary;
    if (!isModifierVk(info.vk)) {
        auto held = [this](std::uint16_t a, std::uint16_t b) {
            return pressedKeys_.count(a) != 0 || pressedKeys_.count(b) != 0;
        };
        if (ctrl && !held(0xA2, 0xA3)) temporary.push_back(keyInfoFromVk(0xA2));
        if (alt && !held(0xA4, 0xA5)) temporary.push_back(keyInfoFromVk(0xA4));
        if (shift && !held(0xA0, 0xA1)) temporary.push_back(keyInfoFromVk(0xA0));
        if (meta && !held(0x5B, 0x5C)) {
            KeyInfo win = keyInfoFromVk(0x5B);
            win.extended = true;
            temporary.push_back(win);
        }
    }
    for (const KeyInfo& m : temporary) sendKey(m, true);
    sendKey(info, true);
    // Recorded even when the press failed, so that releaseAll still sends
    // its release.
    pressedKeys_[info.vk] = info;
    for (auto it = temporary.rbegin(); it != temporary.rend(); ++it) sendKey(*it, false);
}

void InputInjector::keyEvent(const std::string& key, bool down, std::uint32_t hid,
                             const std::string& character, bool shift, bool ctrl, bool alt,
                             bool meta) {
    std::u16string text = toUtf16OrEmpty(character);
    // Shift alone does not stop typing; Ctrl, Alt or Meta, or any unprintable unit, does.
    bool typable = !text.empty() && !ctrl && !alt && !meta;
    if (typable) {
        for (char16_t u : text) {
            if (!isPrintableUnit(u)) {
                typable = false;
                break;
            }
        }
    }
    std::optional<KeyInfo> info = resolveKey(hid, key);
    std::u16string name = toUtf16OrEmpty(key);
    auto singlePrintable = [&name] { return name.size() == 1 && isPrintableUnit(name[0]); };

    if (down) {
        if (info) {
            // Modifiers are always injected as keys; a typable non-modifier types its text instead
            // and records nothing.
            if (!typable || isModifierVk(info->vk)) {
                sendKeyWithModifiers(*info, shift, ctrl, alt, meta);
            } else {
                typeUnits(text);
            }
            return;
        }
        if (typable) {
            typeUnits(text);
            return;
        }
        // An unresolved single printable name is looked up in the layout; answers needing Ctrl or
        // Alt are skipped, and a Shift bit adds Shift, so 0x0141 injects vk 0x41 with Shift.
        if (singlePrintable()) {
            std::int16_t answer = backend_.vkKeyScan(name[0]);
            if (answer != -1 && (answer & 0x0600) == 0) {
                KeyInfo byVk = keyInfoFromVk(static_cast<std::uint16_t>(answer & 0xFF));
                if (byVk.vk != 0) {
                    sendKeyWithModifiers(byVk, shift || (answer & 0x0100) != 0, ctrl, alt, meta);
                    return;
                }
            }
        }
        // Last resort: a name of one or two printable units, such as a surrogate pair, is typed as
        // text; longer unknown names are dropped.
        if (!name.empty() && name.size() <= 2) {
            bool allPrintable = true;
            for (char16_t u : name) allPrintable = allPrintable && isPrintableUnit(u);
            if (allPrintable) typeUnits(name);
        }
        return;
    }

    // Released if recorded as pressed or if the event is not typable, so a key that was typed as
    // text on its down gets no key-up.
    if (info) {
        if (pressedKeys_.count(info->vk) != 0 || !typable) {
            sendKey(*info, false);
            pressedKeys_.erase(info->vk);
        }
        return;
    }
    // Repeats the layout lookup and sends the recorded KeyInfo's key-up only when that vk is in
    // pressedKeys_.
    if (singlePrintable()) {
        std::int16_t answer = backend_.vkKeyScan(name[0]);
        if (answer != -1 && (answer & 0x0600) == 0) {
            KeyInfo byVk = keyInfoFromVk(static_cast<std::uint16_t>(answer & 0xFF));
            auto held = pressedKeys_.find(byVk.vk);
            if (byVk.vk != 0 && held != pressedKeys_.end()) {
                sendKey(held->second, false);
                pressedKeys_.erase(held);
            }
        }
    }
}

void InputInjector::tapKey(std::uint16_t vk) {
    KeyInfo info = keyInfoFromVk(vk);
    sendKey(info, true);
    sendKey(info, false);
}

// The pending run is typed before each Enter or Tab tap, so "a\r\nb" types a, taps Enter once
// (CRLF is consumed as one break) and types b.
void InputInjector::typeText(const std::string& text) {
    std::u16string units = toUtf16OrEmpty(text);
    std::u16string run;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char16_t u = units[i];
        if (u == u'\r' || u == u'\n') {
            if (u == u'\r' && i + 1 < units.size() && units[i + 1] == u'\n') ++i;
            typeUnits(run);
            run.clear();
            tapKey(0x0D);
        } else if (u == u'\t') {
            typeUnits(run);
            run.clear();
            tapKey(0x09);
        } else if (u < 0x20 || (u >= 0x7F && u <= 0x9F)) {
            // Other control characters (ESC, backspace, ...) are not text:
            // typed as characters they would act as keys on Windows while the
            // X11 backend has nothing to type for them. Both drop them.
            continue;
        } else {
            run.push_back(u);
        }
    }
    typeUnits(run);
}

void InputInjector::releaseAll() {
    // Two passes over the ascending map release every non-modifier before any modifier; buttons
    // then go up without movement, and settle runs only after everything is released.
    for (const auto& [vk, info] : pressedKeys_) {
        if (!isModifierVk(vk)) sendKey(info, false);
    }
    for (const auto& [vk, info] : pressedKeys_) {
        if (isModifierVk(vk)) sendKey(info, false);
    }
    pressedKeys_.clear();
    static constexpr std::uint32_t kUp[3] = {mf::kLeftUp, mf::kRightUp, mf::kMiddleUp};
    for (int button : pressedButtons_) {
        if (!backend_.sendButtonOnly(kUp[button])) logFailure("button");
    }
    pressedButtons_.clear();
    backend_.settle();
}

}  // namespace remote_input
