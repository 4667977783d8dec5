#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostagent_plugin/tray_menu.h"

namespace remote_input {

// The system's notification area and the top-level window as the tray
// logic needs them. Windows only: on Linux the runner keeps its own tray.
class TrayBackend {
public:
    virtual ~TrayBackend() = default;
    // Adds the icon (id 1) to `window`, or updates the one added before when
    // `update` is set; false when the shell refused.
    virtual bool addIcon(void* window, const std::u16string& tip, bool update) = 0;
    virtual void deleteIcon(void* window) = 0;
    virtual bool isVisible(void* window) = 0;
    virtual bool isMinimized(void* window) = 0;
    // Shows the window (restored from minimised when `restore`) and brings
    // it to the foreground.
    virtual void show(void* window, bool restore) = 0;
    virtual void hide(void* window) = 0;
    // Pops the menu up at the pointer and returns the chosen command, or
    // none when it was dismissed.
    virtual TrayCommand trackMenu(void* window, const std::vector<TrayMenuEntry>& entries) = 0;
    // Asks the window to close through its normal path.
    virtual void postClose(void* window) = 0;
    // The message the shell broadcasts when it (re)starts; 0 when unknown.
    virtual std::uint32_t taskbarCreatedMessage() = 0;
};

// The entry that starts the program with the user's session.
class StartupEntry {
public:
    virtual ~StartupEntry() = default;
    // Present and naming a program (an empty entry counts as absent).
    virtual bool exists() = 0;
    // Writes the entry for this program, hidden at start when asked.
    virtual bool write(bool startMinimized) = 0;
    // True when the entry is gone, also when there was none.
    virtual bool remove() = 0;
};

}  // namespace remote_input
