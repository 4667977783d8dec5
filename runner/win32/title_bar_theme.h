#pragma once

#include <windows.h>

namespace pellory::win32 {

// The title bar follows the user's app mode: dark while "AppsUseLightTheme"
// is 0, light otherwise; left alone when the setting cannot be read.
void applyTitleBarTheme(HWND window);

// The mode as the setting reads now: dark, light, or unknown.
enum class AppMode { dark, light, unknown };
AppMode readAppMode();

}  // namespace pellory::win32
