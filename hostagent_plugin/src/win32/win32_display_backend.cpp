#include "win32/win32_display_backend.h"

#include <windows.h>

#include <cstring>

namespace remote_input {

namespace {

const wchar_t* deviceName(const std::u16string& device) {
    return device.empty() ? nullptr : reinterpret_cast<const wchar_t*>(device.c_str());
}

DisplayMode fromDevMode(const DEVMODEW& dm) {
    DisplayMode m;
    m.width = dm.dmPelsWidth;
    m.height = dm.dmPelsHeight;
    m.bitsPerPixel = dm.dmBitsPerPel;
    m.frequency = dm.dmDisplayFrequency;
    m.fields = dm.dmFields;
    m.orientation = dm.dmDisplayOrientation;
    m.native.resize(sizeof dm);
    std::memcpy(m.native.data(), &dm, sizeof dm);
    return m;
}

std::optional<DisplayMode> enumSettings(const std::u16string& device, DWORD index) {
    DEVMODEW dm{};
    dm.dmSize = sizeof dm;
    if (!EnumDisplaySettingsW(deviceName(device), index, &dm)) return std::nullopt;
    return fromDevMode(dm);
}

}  // namespace

std::optional<DisplayMode> Win32DisplayBackend::currentMode(const std::u16string& device) {
    return enumSettings(device, ENUM_CURRENT_SETTINGS);
}

std::optional<DisplayMode> Win32DisplayBackend::enumMode(const std::u16string& device,
                                                         std::uint32_t index) {
    return enumSettings(device, index);
}

bool Win32DisplayBackend::changeMode(const std::u16string& device, const DisplayMode& mode,
                                     std::uint32_t fields, bool testOnly) {
    DEVMODEW dm{};
    if (mode.native.size() == sizeof dm) {
        std::memcpy(&dm, mode.native.data(), sizeof dm);
    }
    dm.dmSize = sizeof dm;
    dm.dmPelsWidth = mode.width;
    dm.dmPelsHeight = mode.height;
    dm.dmBitsPerPel = mode.bitsPerPixel;
    dm.dmDisplayFrequency = mode.frequency;
    dm.dmFields = fields;
    LONG r = ChangeDisplaySettingsExW(deviceName(device), &dm, nullptr, testOnly ? CDS_TEST : 0,
                                      nullptr);
    return r == DISP_CHANGE_SUCCESSFUL;
}

}  // namespace remote_input
