/*
 * Reads the user's app-mode setting from the registry and sets the window's dark title-bar
 * attribute to match.
 */
#include "title_bar_theme.h"

#include <dwmapi.h>

namespace pellory::win32 {

namespace {
// DWMWA_USE_IMMERSIVE_DARK_MODE; older SDK headers lack the name.
constexpr DWORD kUseImmersiveDarkMode = 20;
}  // namespace

AppMode readAppMode() {
    DWORD value = 0;
    DWORD size = sizeof value;
    const LONG status = RegGetValueW(
        HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
        L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
    // A missing key or value gives unknown; any nonzero value counts as light.
    if (status != ERROR_SUCCESS) return AppMode::unknown;
    return value == 0 ? AppMode::dark : AppMode::light;
}

void applyTitleBarTheme(HWND window) {
    const AppMode mode = readAppMode();
    // Unknown leaves the attribute as it was, so the window keeps whatever theme it last had.
    if (mode == AppMode::unknown) return;
    const BOOL dark = mode == AppMode::dark ? TRUE : FALSE;
    DwmSetWindowAttribute(window, kUseImmersiveDarkMode, &dark, sizeof dark);
}

}  // namespace pellory::win32
