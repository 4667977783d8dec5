#pragma once

#include <cstddef>
#include <string_view>

namespace remote_input {

// The tray menu's commands, in menu order, with the ids the shell hands
// back for the chosen entry. The texts are shown as they are, on Windows by
// the plug-in and on Linux by the runner's own tray; the entry for starting
// with the system names the system it runs on.
enum class TrayCommand : int {
    none = 0,
    open = 1001,
    minimize = 1002,
    runInBackground = 1003,
    startWithSystem = 1004,
    quit = 1005,
};

inline constexpr std::string_view kTrayOpenText = "Open Pellory";
inline constexpr std::string_view kTrayMinimizeText = "Minimize to Tray";
inline constexpr std::string_view kTrayRunInBackgroundText = "Run in Background (Close to Tray)";
inline constexpr std::string_view kTrayStartWithWindowsText = "Start with Windows (Minimized)";
inline constexpr std::string_view kTrayStartWithSystemText = "Start with the system (Minimized)";
inline constexpr std::string_view kTrayQuitText = "Quit Pellory";

// The tooltip before the application sets its own.
inline constexpr std::string_view kTrayDefaultTooltip = "Pellory \u2014 Remote Desktop";
// Notification areas keep at most this many UTF-16 units of a tip.
inline constexpr std::size_t kTrayTooltipLimit = 127;

// One line of the menu as the shell shows it.
struct TrayMenuEntry {
    TrayCommand command = TrayCommand::none;  // none: a separator
    std::string_view text;
    bool checked = false;
    bool isDefault = false;
};

}  // namespace remote_input
