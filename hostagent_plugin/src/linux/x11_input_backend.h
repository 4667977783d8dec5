#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "input/input_backend.h"
#include "linux/x11_connection.h"

namespace remote_input {

// Input through XTest on the agent's X connection. Virtual keys are
// modelled on key positions (a US-position table), and the X keymap plays
// the keyboard layout. Characters that no key produces are typed by
// mapping them onto spare keycodes.
class X11InputBackend : public InputBackend {
public:
    explicit X11InputBackend(std::shared_ptr<X11Connection> x);
    ~X11InputBackend() override;

    bool sendKey(const KeyInfo& key, bool down) override;
    bool sendUnicode(const std::u16string& units) override;
    bool sendPointer(const PointerTarget& target, std::uint32_t flags) override;
    bool sendWheel(int amount, bool horizontal) override;
    bool sendButtonOnly(std::uint32_t flag) override;
    std::uint32_t vkToScanEx(std::uint16_t vk) override;
    std::uint16_t scanToVkEx(std::uint16_t scan) override;
    std::int16_t vkKeyScan(char16_t unit) override;
    MonitorSnapshot enumerateMonitors() override;
    std::uint64_t tickCountMs() override;
    unsigned long lastError() override { return lastError_; }
    void debugOutput(const char* line) override;
    void settle() override { restoreSpareKeycodes(false); }

    // Puts every spare keycode back to no symbol, once the last remap is
    // old enough that no client can still be reading an event of it.
    void restoreSpareKeycodes(bool force);

private:
    struct Spare {
        KeyCode keycode;
        std::uint32_t codePoint = 0;  // 0: unmapped
        std::uint64_t lastUse = 0;
    };

    void loadKeymap();
    unsigned long keysymAt(KeyCode kc, int level) const;
    // Keycode and level (0 or 1) that produce `cp` without AltGr, or 0.
    std::pair<KeyCode, int> findKey(std::uint32_t cp) const;
    bool typeCodePoint(std::uint32_t cp, unsigned int heldMods);
    bool tap(KeyCode kc);
    bool mapSpare(Spare& spare, std::uint32_t cp);
    bool fail(unsigned long code);

    std::shared_ptr<X11Connection> x_;
    Display* dpy_;
    int minKeycode_ = 8;
    int maxKeycode_ = 255;
    int keysymsPerKeycode_ = 0;
    std::vector<KeySym> keymap_;
    std::vector<Spare> spares_;
    std::uint64_t useCounter_ = 0;
    std::chrono::steady_clock::time_point lastRemap_{};
    int wheelRemainder_[2] = {0, 0};
    unsigned long lastError_ = 0;
};

}  // namespace remote_input
