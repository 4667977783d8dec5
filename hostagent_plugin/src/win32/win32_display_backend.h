#pragma once

#include "display/display_backend.h"

namespace remote_input {

// Display modes through EnumDisplaySettings and ChangeDisplaySettingsEx;
// the native record is the whole DEVMODEW.
class Win32DisplayBackend : public DisplayBackend {
public:
    std::optional<DisplayMode> currentMode(const std::u16string& device) override;
    std::optional<DisplayMode> enumMode(const std::u16string& device, std::uint32_t index) override;
    bool changeMode(const std::u16string& device, const DisplayMode& mode, std::uint32_t fields,
                    bool testOnly) override;
};

}  // namespace remote_input
