#include "linux/x11_input_backend.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <cmath>
#include <cstdio>
#include <thread>

#include "input/key_tables.h"
#include "linux/x11_keys.h"

namespace remote_input {

namespace {

// Clients translate a keycode with the keymap they fetch when they handle
// the event, so a keycode must not be remapped again too soon after an
// event was sent on it: remaps are at least this far apart, and a spare
// is reused only after all others.
constexpr auto kRemapSpacing = std::chrono::milliseconds(2);
// How old the last remap must be before spares are put back.
constexpr auto kRestoreDelay = std::chrono::milliseconds(500);

// Error codes for the failure line (there is no errno-like value in XTest).
constexpr unsigned long kErrNoDisplay = 1;
constexpr unsigned long kErrNoKeycode = 2;
constexpr unsigned long kErrRejected = 3;

// Position table: virtual key to set-1 scan code on a US keyboard, taken
// from the HID table plus the generic modifiers.
const std::map<std::uint16_t, std::uint32_t>& vkToScanTable() {
    static const std::map<std::uint16_t, std::uint32_t> table = [] {
        std::map<std::uint16_t, std::uint32_t> t;
        for (const auto& [hid, info] : hidKeyTable()) {
            if (info.vk == 0 || t.count(info.vk)) continue;
            t[info.vk] = (info.extended ? 0xE000u : 0u) | info.scan;
        }
        t[0x10] = 0x2A;
        t[0x11] = 0x1D;
        t[0x12] = 0x38;
        return t;
    }();
    return table;
}

// Scan code of a key whose virtual key follows the layout, to its US vk.
std::uint16_t positionVkForScan(std::uint16_t scan) {
    for (const auto& [hid, info] : hidKeyTable()) {
        if (info.layoutDependent && info.scan == scan && info.vk != 0) return info.vk;
    }
    return 0;
}

}  // namespace

X11InputBackend::X11InputBackend(std::shared_ptr<X11Connection> x)
    : x_(std::move(x)), dpy_(x_->display()) {
    loadKeymap();
}

X11InputBackend::~X11InputBackend() { restoreSpareKeycodes(true); }

void X11InputBackend::loadKeymap() {
    keymap_.clear();
    if (!dpy_) return;
    XDisplayKeycodes(dpy_, &minKeycode_, &maxKeycode_);
    int count = maxKeycode_ - minKeycode_ + 1;
    KeySym* syms =
        XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minKeycode_), count, &keysymsPerKeycode_);
    if (!syms) return;
    keymap_.assign(syms, syms + count * keysymsPerKeycode_);
    XFree(syms);
    if (spares_.empty()) {
        // Keycodes without any symbol, from the top (least likely to be
        // on a real keyboard).
        for (int kc = maxKeycode_; kc >= minKeycode_; --kc) {
            bool empty = true;
            for (int l = 0; l < keysymsPerKeycode_; ++l)
                empty = empty && keysymAt(kc, l) == NoSymbol;
            if (empty) spares_.push_back(Spare{static_cast<KeyCode>(kc)});
            if (spares_.size() >= 16) break;
        }
    }
}

unsigned long X11InputBackend::keysymAt(KeyCode kc, int level) const {
    if (kc < minKeycode_ || kc > maxKeycode_ || level >= keysymsPerKeycode_) return NoSymbol;
    return keymap_[static_cast<std::size_t>((kc - minKeycode_) * keysymsPerKeycode_ + level)];
}

std::pair<KeyCode, int> X11InputBackend::findKey(std::uint32_t cp) const {
    auto isSpare = [this](int kc) {
        for (const Spare& s : spares_) {
            if (s.keycode == kc) return true;
        }
        return false;
    };
    for (int kc = minKeycode_; kc <= maxKeycode_; ++kc) {
        if (isSpare(kc)) continue;  // spares are handled separately
        for (int level = 0; level < 2; ++level) {
            unsigned long ks = keysymAt(static_cast<KeyCode>(kc), level);
            if (ks != NoSymbol && x11keys::codePointForKeysym(ks) == cp) {
                return {static_cast<KeyCode>(kc), level};
            }
        }
    }
    return {0, 0};
}

bool X11InputBackend::fail(unsigned long code) {
    lastError_ = code;
    return false;
}

bool X11InputBackend::sendKey(const KeyInfo& key, bool down) {
    if (!dpy_ || !x_->hasXTest()) return fail(kErrNoDisplay);
    KeyCode kc = 0;
    if (unsigned long ks = x11keys::keysymForFixedVk(key.vk)) kc = XKeysymToKeycode(dpy_, ks);
    if (kc == 0 && key.scan != 0) {
        unsigned int evdev = x11keys::evdevForScan(key.scan, key.extended);
        if (evdev != 0) kc = static_cast<KeyCode>(evdev + 8);
    }
    if (kc == 0) return fail(kErrNoKeycode);
    bool ok = XTestFakeKeyEvent(dpy_, kc, down ? True : False, CurrentTime);
    XFlush(dpy_);
    return ok ? true : fail(kErrRejected);
}

bool X11InputBackend::tap(KeyCode kc) {
    bool ok = XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
    ok = XTestFakeKeyEvent(dpy_, kc, False, CurrentTime) && ok;
    return ok;
}

bool X11InputBackend::mapSpare(Spare& spare, std::uint32_t cp) {
    auto since = std::chrono::steady_clock::now() - lastRemap_;
    if (since < kRemapSpacing) std::this_thread::sleep_for(kRemapSpacing - since);
    std::vector<KeySym> syms(static_cast<std::size_t>(keysymsPerKeycode_), NoSymbol);
    // The same symbol on both levels, so a held Shift changes nothing.
    KeySym ks = x11keys::keysymForCodePoint(cp);
    syms[0] = ks;
    if (syms.size() > 1) syms[1] = ks;
    XChangeKeyboardMapping(dpy_, spare.keycode, keysymsPerKeycode_, syms.data(), 1);
    XSync(dpy_, False);
    lastRemap_ = std::chrono::steady_clock::now();
    spare.codePoint = cp;
    return true;
}

bool X11InputBackend::typeCodePoint(std::uint32_t cp, unsigned int heldMods) {
    if (cp < 0x20 || cp == 0x7F) return true;  // nothing an X key can type
    auto [kc, level] = findKey(cp);
    // Only a clean modifier state makes a key's own level predictable.
    bool clean = (heldMods & ~Mod2Mask) == 0;
    if (kc != 0 && clean) {
        if (level == 0) return tap(kc);
        KeyCode shift = XKeysymToKeycode(dpy_, XK_Shift_L);
        if (shift != 0) {
            bool ok = XTestFakeKeyEvent(dpy_, shift, True, CurrentTime);
            ok = tap(kc) && ok;
            ok = XTestFakeKeyEvent(dpy_, shift, False, CurrentTime) && ok;
            return ok;
        }
    }
    if (spares_.empty()) return false;
    Spare* chosen = nullptr;
    for (Spare& s : spares_) {
        if (s.codePoint == cp) chosen = &s;
    }
    if (!chosen) {
        chosen = &spares_.front();
        for (Spare& s : spares_) {
            if (s.lastUse < chosen->lastUse) chosen = &s;
        }
        mapSpare(*chosen, cp);
    }
    chosen->lastUse = ++useCounter_;
    return tap(chosen->keycode);
}

bool X11InputBackend::sendUnicode(const std::u16string& units) {
    if (!dpy_ || !x_->hasXTest()) return fail(kErrNoDisplay);
    XkbStateRec state{};
    unsigned int mods = 0;
    if (XkbGetState(dpy_, XkbUseCoreKbd, &state) == Success) mods = state.mods;
    bool ok = true;
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        ok = typeCodePoint(cp, mods) && ok;
    }
    XFlush(dpy_);
    return ok ? true : fail(kErrRejected);
}

bool X11InputBackend::sendPointer(const PointerTarget& target, std::uint32_t flags) {
    if (!dpy_ || !x_->hasXTest()) return fail(kErrNoDisplay);
    int x = static_cast<int>(std::lround(target.px));
    int y = static_cast<int>(std::lround(target.py));
    bool ok = XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    namespace mf = mouse_flags;
    struct {
        std::uint32_t flag;
        unsigned int button;
        bool down;
    } const buttons[] = {{mf::kLeftDown, 1, true},   {mf::kLeftUp, 1, false},
                         {mf::kRightDown, 3, true},  {mf::kRightUp, 3, false},
                         {mf::kMiddleDown, 2, true}, {mf::kMiddleUp, 2, false}};
    for (const auto& b : buttons) {
        if (flags & b.flag) ok = XTestFakeButtonEvent(dpy_, b.button, b.down, CurrentTime) && ok;
    }
    XFlush(dpy_);
    return ok ? true : fail(kErrRejected);
}

bool X11InputBackend::sendWheel(int amount, bool horizontal) {
    if (!dpy_ || !x_->hasXTest()) return fail(kErrNoDisplay);
    // X scrolls in whole notches (buttons 4/5 up/down, 6/7 left/right); the
    // remainder of finer amounts is kept for the next event.
    int& rest = wheelRemainder_[horizontal ? 1 : 0];
    rest += amount;
    int notches = rest / 120;
    rest -= notches * 120;
    unsigned int button = horizontal ? (notches > 0 ? 7 : 6) : (notches > 0 ? 4 : 5);
    bool ok = true;
    for (int i = 0; i < std::abs(notches); ++i) {
        ok = XTestFakeButtonEvent(dpy_, button, True, CurrentTime) && ok;
        ok = XTestFakeButtonEvent(dpy_, button, False, CurrentTime) && ok;
    }
    XFlush(dpy_);
    return ok ? true : fail(kErrRejected);
}

bool X11InputBackend::sendButtonOnly(std::uint32_t flag) {
    if (!dpy_ || !x_->hasXTest()) return fail(kErrNoDisplay);
    namespace mf = mouse_flags;
    unsigned int button = 0;
    bool down = false;
    switch (flag) {
        case mf::kLeftDown:
            button = 1;
            down = true;
            break;
        case mf::kLeftUp:
            button = 1;
            break;
        case mf::kRightDown:
            button = 3;
            down = true;
            break;
        case mf::kRightUp:
            button = 3;
            break;
        case mf::kMiddleDown:
            button = 2;
            down = true;
            break;
        case mf::kMiddleUp:
            button = 2;
            break;
        default:
            return fail(kErrRejected);
    }
    bool ok = XTestFakeButtonEvent(dpy_, button, down, CurrentTime);
    XFlush(dpy_);
    return ok ? true : fail(kErrRejected);
}

std::uint32_t X11InputBackend::vkToScanEx(std::uint16_t vk) {
    const auto& t = vkToScanTable();
    auto it = t.find(vk);
    return it == t.end() ? 0 : it->second;
}

std::uint16_t X11InputBackend::scanToVkEx(std::uint16_t scan) {
    unsigned int evdev = x11keys::evdevForScan(scan, false);
    if (evdev != 0 && dpy_) {
        std::uint16_t vk =
            x11keys::vkForCharacterKeysym(keysymAt(static_cast<KeyCode>(evdev + 8), 0));
        if (vk != 0) return vk;
    }
    return positionVkForScan(scan & 0xFF);
}

std::int16_t X11InputBackend::vkKeyScan(char16_t unit) {
    if (!dpy_ || (unit >= 0xD800 && unit <= 0xDFFF)) return -1;
    std::uint32_t cp = unit;
    for (int kc = minKeycode_; kc <= maxKeycode_; ++kc) {
        for (int level = 0; level < std::min(keysymsPerKeycode_, 4); ++level) {
            unsigned long ks = keysymAt(static_cast<KeyCode>(kc), level);
            if (ks == NoSymbol || x11keys::codePointForKeysym(ks) != cp) continue;
            std::uint32_t scan = x11keys::scanForEvdev(static_cast<unsigned int>(kc - 8));
            if (scan == 0 || (scan & 0xE000)) continue;
            std::uint16_t vk = positionVkForScan(static_cast<std::uint16_t>(scan));
            if (vk == 0) continue;
            // Levels beyond Shift need AltGr, which reads as Ctrl+Alt.
            std::int16_t shiftBits = level == 0 ? 0 : level == 1 ? 0x0100 : 0x0600;
            return static_cast<std::int16_t>(vk | shiftBits);
        }
    }
    return -1;
}

MonitorSnapshot X11InputBackend::enumerateMonitors() {
    MonitorSnapshot s;
    if (!dpy_) return s;
    int screen = DefaultScreen(dpy_);
    s.virtualWidth = DisplayWidth(dpy_, screen);
    s.virtualHeight = DisplayHeight(dpy_, screen);
    s.primaryWidth = s.virtualWidth;
    s.primaryHeight = s.virtualHeight;
    if (!x_->hasRandr()) {
        s.monitors.push_back(MonitorEntry{ScreenRect{0, 0, s.virtualWidth, s.virtualHeight}, u""});
        return s;
    }
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy_, x_->root(), True, &count);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy_, x_->root());
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        MonitorEntry e;
        e.rect = ScreenRect{m.x, m.y, m.x + m.width, m.y + m.height};
        std::string name;
        if (m.noutput > 0 && res) {
            if (XRROutputInfo* out = XRRGetOutputInfo(dpy_, res, m.outputs[0])) {
                name.assign(out->name, static_cast<std::size_t>(out->nameLen));
                XRRFreeOutputInfo(out);
            }
        }
        if (name.empty()) {
            if (char* atom = XGetAtomName(dpy_, m.name)) {
                name = atom;
                XFree(atom);
            }
        }
        e.deviceName.assign(name.begin(), name.end());  // output names are ASCII
        if (m.primary) {
            s.primaryWidth = m.width;
            s.primaryHeight = m.height;
        }
        s.monitors.push_back(std::move(e));
    }
    if (res) XRRFreeScreenResources(res);
    if (monitors) XRRFreeMonitors(monitors);
    if (s.monitors.empty()) {
        s.monitors.push_back(MonitorEntry{ScreenRect{0, 0, s.virtualWidth, s.virtualHeight}, u""});
    }
    return s;
}

std::uint64_t X11InputBackend::tickCountMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void X11InputBackend::debugOutput(const char* line) { std::fputs(line, stderr); }

void X11InputBackend::restoreSpareKeycodes(bool force) {
    if (!dpy_) return;
    if (!force && std::chrono::steady_clock::now() - lastRemap_ < kRestoreDelay) return;
    std::vector<KeySym> none(static_cast<std::size_t>(std::max(keysymsPerKeycode_, 1)), NoSymbol);
    bool changed = false;
    for (Spare& s : spares_) {
        if (s.codePoint == 0) continue;
        XChangeKeyboardMapping(dpy_, s.keycode, keysymsPerKeycode_, none.data(), 1);
        s.codePoint = 0;
        changed = true;
    }
    if (changed) XSync(dpy_, False);
}

}  // namespace remote_input
