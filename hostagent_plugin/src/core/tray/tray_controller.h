#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tray/tray_backend.h"

namespace remote_input {

// The program's life in the notification area: the tray icon and its menu,
// closing the window into the tray while background mode is on, bringing
// the window back, the start-with-system entry, and what the top-level
// window's messages mean for all of that.
class TrayController {
public:
    struct Events {
        std::function<void(bool runInBackground, bool launchAtStartup)> trayStateChanged;
        // The window came back from hidden or minimised; the application
        // treats that like a resume.
        std::function<void()> windowReturned;
    };

    TrayController(TrayBackend& backend, StartupEntry& startup, Events events);

    // Adds or updates the icon on `window`, which is remembered.
    void showTrayIcon(void* window);
    void removeTrayIcon();
    void showMainWindow();

    // --- channel methods ---
    void configureBackgroundService(bool runInBackground, const std::string& tooltipUtf8);
    void hideToTray();
    bool launchAtStartup() { return startup_.exists(); }
    bool setLaunchAtStartup(bool enabled, bool startMinimized);

    // The tray's part of the top-level window's messages: a value means
    // handled (result 0), nothing lets the message go on.
    std::optional<std::intptr_t> handleWindowMessage(void* window, std::uint32_t message,
                                                     std::uintptr_t wparam, std::intptr_t lparam);

    void* window() const { return window_; }
    bool runInBackground() const { return runInBackground_; }
    bool quitting() const { return quitting_; }
    bool iconAdded() const { return iconAdded_; }
    const std::u16string& tooltip() const { return tooltip_; }
    // The tip as the shell gets it.
    std::u16string shownTip() const { return tooltip_.substr(0, kTrayTooltipLimit); }

private:
    void runMenu();
    void notifyTrayState();

    TrayBackend& backend_;
    StartupEntry& startup_;
    Events events_;
    void* window_ = nullptr;
    bool iconAdded_ = false;
    bool runInBackground_ = true;
    // Only ever becomes true: the window then really closes.
    bool quitting_ = false;
    std::u16string tooltip_;
};

}  // namespace remote_input
