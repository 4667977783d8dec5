#pragma once

#include "input/input_backend.h"

namespace remote_input {

// Input through SendInput: keys carry both the virtual key and its scan
// code, text goes out as Unicode events, the pointer moves in absolute
// virtual-desktop coordinates.
class Win32InputBackend : public InputBackend {
public:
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

private:
    unsigned long lastError_ = 0;
};

}  // namespace remote_input
