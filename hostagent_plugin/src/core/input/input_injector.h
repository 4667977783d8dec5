#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "input/input_backend.h"
#include "input/key_info.h"
#include "input/monitor_cache.h"

namespace remote_input {

// Keys the plug-in pressed and has not released, by virtual key (ascending).
using PressedKeys = std::map<std::uint16_t, KeyInfo>;
// Mouse buttons (0 left, 1 right, 2 middle) pressed and not released.
using PressedButtons = std::set<int>;

// Turns the channel's input methods into injected input: pointer mapping,
// key resolution, typing keys as characters, and the bookkeeping that lets
// releaseAll undo every press.
class InputInjector {
public:
    explicit InputInjector(InputBackend& backend) : backend_(backend), monitors_(backend) {}

    void mouseMove(double x, double y, int displayIndex);
    void mouseButton(int button, bool down, double x, double y, int displayIndex);
    void mouseScroll(double dx, double dy);
    void keyEvent(const std::string& key, bool down, std::uint32_t hid,
                  const std::string& character, bool shift, bool ctrl, bool alt, bool meta);
    void typeText(const std::string& text);
    void releaseAll();

    MonitorCache& monitors() { return monitors_; }
    const PressedKeys& pressedKeys() const { return pressedKeys_; }
    const PressedButtons& pressedButtons() const { return pressedButtons_; }

    std::optional<KeyInfo> resolveKey(std::uint32_t hid, const std::string& key);
    // The VK rule: scan code and extended flag of a virtual key.
    KeyInfo keyInfoFromVk(std::uint16_t vk);

private:
    bool sendMouse(double x, double y, int displayIndex, std::uint32_t buttonFlags);
    void sendKey(const KeyInfo& info, bool down);
    void typeUnits(const std::u16string& units);
    void sendWheel(double amount, bool horizontal);
    void sendKeyWithModifiers(const KeyInfo& info, bool shift, bool ctrl, bool alt, bool meta);
    std::optional<KeyInfo> resolveHid(std::uint32_t hid);
    void logFailure(const char* kind);
    void tapKey(std::uint16_t vk);

    InputBackend& backend_;
    MonitorCache monitors_;
    PressedKeys pressedKeys_;
    PressedButtons pressedButtons_;
};

}  // namespace remote_input
