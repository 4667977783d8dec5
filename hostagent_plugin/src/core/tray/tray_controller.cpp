/*
 * Keeps the tray icon, the window's visibility and the background-mode flag in step with the
 * top-level window, acting only through TrayBackend and StartupEntry. handleWindowMessage is the
 * entry point from the window procedure. It adopts the first window it sees, re-adds the icon
 * after a shell restart, turns a close into a hide while background mode is on, and routes icon
 * clicks to showMainWindow or the pop-up menu. The menu choices and the channel methods share
 * window_, iconAdded_, runInBackground_ and quitting_. Window operations do nothing until a window
 * is known.
 */
#include "tray/tray_controller.h"

#include <vector>

#include "utf.h"
#include "window_messages.h"

namespace remote_input {

namespace {
// The low word of a tray callback's lParam: what the pointer did.
constexpr std::uint32_t kLeftButtonUp = 0x0202;
constexpr std::uint32_t kLeftButtonDoubleClick = 0x0203;
constexpr std::uint32_t kRightButtonUp = 0x0205;
constexpr std::uint32_t kContextMenu = 0x007B;
}  // namespace

TrayController::TrayController(TrayBackend& backend, StartupEntry& startup, Events events)
    : backend_(backend),
      startup_(startup),
      events_(std::move(events)),
      tooltip_(toUtf16OrEmpty(std::string(kTrayDefaultTooltip))) {}

void TrayController::showTrayIcon(void* window) {
    if (!window) return;
    // The window is remembered even when the shell refuses the icon, so that show, hide and the
    // menu still act on it.
    window_ = window;
    // A refused addition leaves the flag clear, so the next call tries again.
    if (backend_.addIcon(window_, shownTip(), iconAdded_)) iconAdded_ = true;
}

void TrayController::removeTrayIcon() {
    if (!iconAdded_ || !window_) return;
    backend_.deleteIcon(window_);
    iconAdded_ = false;
}

void TrayController::showMainWindow() {
    if (!window_) return;
    const bool minimized = backend_.isMinimized(window_);
    // This is read before show() changes the state, so windowReturned fires only for a window that
    // was minimised or hidden, never for one already on screen.
    const bool away = minimized || !backend_.isVisible(window_);
    backend_.show(window_, minimized);
    if (away && events_.windowReturned) events_.windowReturned();
}

void TrayController::configureBackgroundService(bool runInBackground,
                                                const std::string& tooltipUtf8) {
    runInBackground_ = runInBackground;
    // An empty or invalid UTF-8 tooltip keeps the previous one. The new tip reaches the shell only
    // through the showTrayIcon call below, and only once a window is known.
    if (!tooltipUtf8.empty()) {
        if (auto tip = utf8ToUtf16(tooltipUtf8)) tooltip_ = std::move(*tip);
    }
    if (!window_) return;
    // The icon stays while background mode is on or the window is hidden, so a hidden window keeps
    // its way back. Only a visible window in foreground mode loses the icon.
    if (runInBackground_ || !backend_.isVisible(window_)) {
        showTrayIcon(window_);
    } else {
        removeTrayIcon();
    }
}

void TrayController::hideToTray() {
    if (!window_) return;
    // The icon is added before the window hides, so the hidden window can still be reached from
    // the tray.
    showTrayIcon(window_);
    backend_.hide(window_);
}

bool TrayController::setLaunchAtStartup(bool enabled, bool startMinimized) {
    return enabled ? startup_.write(startMinimized) : startup_.remove();
}

void TrayController::notifyTrayState() {
    if (events_.trayStateChanged) events_.trayStateChanged(runInBackground_, startup_.exists());
}

void TrayController::runMenu() {
    if (!window_) return;
    const bool visible = backend_.isVisible(window_);
    // Read once before the menu pops up. The startWithSystem choice toggles this value, not one
    // read after the menu closes.
    const bool registered = startup_.exists();
    std::vector<TrayMenuEntry> entries;
    entries.push_back({TrayCommand::open, kTrayOpenText, false, true});
    if (visible) entries.push_back({TrayCommand::minimize, kTrayMinimizeText, false, false});
    entries.push_back({});
    entries.push_back(
        {TrayCommand::runInBackground, kTrayRunInBackgroundText, runInBackground_, false});
    entries.push_back({TrayCommand::startWithSystem, kTrayStartWithWindowsText, registered, false});
    entries.push_back({});
    entries.push_back({TrayCommand::quit, kTrayQuitText, false, false});

    switch (backend_.trackMenu(window_, entries)) {
        case TrayCommand::open:
            showMainWindow();
            break;
        case TrayCommand::minimize:
            hideToTray();
            break;
        case TrayCommand::runInBackground:
            // The icon stays as it is: the menu that changed the mode lives there.
            runInBackground_ = !runInBackground_;
            notifyTrayState();
            break;
        case TrayCommand::startWithSystem:
            // Re-enabling always writes the entry with start-minimised set.
            setLaunchAtStartup(!registered, true);
            notifyTrayState();
            break;
        case TrayCommand::quit:
            // Set before postClose, so the close message that follows is let through instead of
            // hiding the window.
            quitting_ = true;
            removeTrayIcon();
            backend_.postClose(window_);
            break;
        case TrayCommand::none:
            break;
    }
}

std::optional<std::intptr_t> TrayController::handleWindowMessage(void* window,
                                                                 std::uint32_t message,
                                                                 std::uintptr_t /*wparam*/,
                                                                 std::intptr_t lparam) {
    // Only the first message that carries a window adopts it and adds the icon, whatever the mode.
    // Later messages from other windows do not replace it.
    if (!window_ && window) showTrayIcon(window);
    const std::uint32_t taskbarCreated = backend_.taskbarCreatedMessage();
    // Zero means the backend knows no such message; without this check, message 0 would count as a
    // shell restart.
    if (taskbarCreated != 0 && message == taskbarCreated) {
        // The shell restarted and forgot every icon.
        iconAdded_ = false;
        if (runInBackground_) showTrayIcon(window_);
        return std::nullopt;
    }
    switch (message) {
        case kWmDestroy:
            removeTrayIcon();
            return std::nullopt;
        case kWmClose:
            // The window closes for real when quitting or when out of background mode. Otherwise
            // the close is swallowed (result 0) and the window only hides.
            if (quitting_ || !runInBackground_) {
                removeTrayIcon();
                return std::nullopt;
            }
            hideToTray();
            return std::intptr_t{0};
        case kWmQueryEndSession:
        case kWmEndSession:
            // Logging off or shutting down really closes the window.
            quitting_ = true;
            return std::nullopt;
        case kTrayCallbackMessage:
            // Only the low 16 bits of lparam carry the pointer event. Any other event falls
            // through unhandled.
            switch (static_cast<std::uint32_t>(lparam) & 0xFFFF) {
                case kLeftButtonUp:
                case kLeftButtonDoubleClick:
                    showMainWindow();
                    return std::intptr_t{0};
                case kRightButtonUp:
                case kContextMenu:
                    runMenu();
                    return std::intptr_t{0};
                default:
                    return std::nullopt;
            }
        default:
            return std::nullopt;
    }
}

}  // namespace remote_input
