// The title bar's app mode read from the user's personalisation setting in
// this Wine prefix's registry: 0 is dark, anything else light, and a missing
// or unreadable value leaves the title bar alone.
#include <windows.h>

#include "title_bar_theme.h"
#include "win32_test.h"

namespace {

constexpr const wchar_t* kPersonalize =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

void storeLightTheme(DWORD value) {
    RegSetKeyValueW(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme", REG_DWORD, &value,
                    sizeof value);
}

}  // namespace

WIN32_TEST(TitleBarFollowsTheAppMode) {
    using pellory::win32::AppMode;
    using pellory::win32::readAppMode;
    storeLightTheme(0);
    CHECK(readAppMode() == AppMode::dark);
    storeLightTheme(1);
    CHECK(readAppMode() == AppMode::light);
    storeLightTheme(7);
    CHECK(readAppMode() == AppMode::light);
    // A value of another type cannot be read as the mode.
    RegSetKeyValueW(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme", REG_SZ, L"0",
                    2 * sizeof(wchar_t));
    CHECK(readAppMode() == AppMode::unknown);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme");
    CHECK(readAppMode() == AppMode::unknown);
}
