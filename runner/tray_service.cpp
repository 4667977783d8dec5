/*
 * Drives the tray icon, its menu, and the hide, show and close behaviour of the main window. The
 * constructor builds the menu and wires its actions. setWindow hands over the window and installs
 * an event filter, so that eventFilter can turn a close into hiding while background mode is on.
 * runInBackground_ and quitting_ decide what a close does, and window_ stays null until setWindow.
 * Changes made from the menu are reported through events_.trayStateChanged.
 */
#include "tray_service.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLoggingCategory>

#include "app_icon.h"
#include "hostagent_plugin/tray_menu.h"

Q_LOGGING_CATEGORY(lcTray, "pellory.tray")

namespace pellory {

namespace {
// Uses the view's length, so the text need not end in a zero byte.
QString text(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}
}  // namespace

TrayService::TrayService(AutostartEntry autostart, Events events, QObject* parent)
    : QObject(parent), autostart_(std::move(autostart)), events_(std::move(events)) {
    icon_.setIcon(appIcon());
    icon_.setToolTip(tooltip());

    open_ = menu_.addAction(text(remote_input::kTrayOpenText));
    minimize_ = menu_.addAction(text(remote_input::kTrayMinimizeText));
    menu_.addSeparator();
    background_ = menu_.addAction(text(remote_input::kTrayRunInBackgroundText));
    background_->setCheckable(true);
    startup_ = menu_.addAction(text(remote_input::kTrayStartWithSystemText));
    startup_->setCheckable(true);
    menu_.addSeparator();
    quit_ = menu_.addAction(text(remote_input::kTrayQuitText));
    menu_.setDefaultAction(open_);
    icon_.setContextMenu(&menu_);

    // The checkmarks and the Minimize entry are refreshed right before each opening, so they show
    // the current state.
    connect(&menu_, &QMenu::aboutToShow, this, &TrayService::prepareMenu);
    connect(open_, &QAction::triggered, this, &TrayService::showMainWindow);
    connect(minimize_, &QAction::triggered, this, &TrayService::hideWindow);
    connect(background_, &QAction::triggered, this, [this] {
        // The icon stays as it is: the menu that changed it lives there.
        runInBackground_ = !runInBackground_;
        notifyTrayState();
    });
    connect(startup_, &QAction::triggered, this, [this] {
        // The toggle follows whether the entry exists now, not the checkmark, and registers with
        // start-minimised on.
        const bool registered = autostart_.exists();
        if (!setLaunchAtStartup(!registered, true)) {
            qCWarning(lcTray).noquote()
                << "could not change the start-up entry" << autostart_.path();
        }
        // The application is told even when the change failed, and it receives the real state that
        // notifyTrayState reads back.
        notifyTrayState();
    });
    connect(quit_, &QAction::triggered, this, &TrayService::quit);
    connect(&icon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Single and double clicks open the window; other reasons, such as a context
                // click, are left to the menu.
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                    showMainWindow();
                }
            });
    // Logging out closes the program instead of hiding it.
    connect(qGuiApp, &QGuiApplication::commitDataRequest, this, [this] { quitting_ = true; });
}

TrayService::~TrayService() {
    // window_ is a QPointer, so a window already destroyed is skipped.
    if (window_) window_->removeEventFilter(this);
    icon_.hide();
}

bool TrayService::trayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

// A tooltip of 200 characters is shown as its first 127.
QString TrayService::tooltip() const { return tooltip_.left(kTooltipLimit); }

void TrayService::setWindow(QWindow* window) {
    // A null window or the same window again changes nothing, so the filter is never installed
    // twice.
    if (!window || window_ == window) return;
    if (window_) window_->removeEventFilter(this);
    window_ = window;
    window_->installEventFilter(this);
    // The icon comes with the window, because background mode starts on.
    if (runInBackground_ || !window_->isVisible()) showTrayIcon();
    // A hidden window with no tray would have no way back, so it is minimised instead.
    if (!window_->isVisible() && !trayAvailable()) {
        qCWarning(lcTray) << "no system tray on this desktop: starting minimised instead of"
                             " hidden";
        window_->showMinimized();
    }
}

void TrayService::showTrayIcon() {
    icon_.setToolTip(tooltip());
    // The tooltip is refreshed even when the icon is already shown.
    if (!icon_.isVisible()) icon_.show();
}

void TrayService::removeTrayIcon() { icon_.hide(); }

void TrayService::showMainWindow() {
    if (!window_) return;
    // Both a hidden and a minimised window count as away. Only then does windowReturned fire, so
    // showing a window already in front reports nothing.
    const bool minimized = window_->windowStates().testFlag(Qt::WindowMinimized);
    const bool wasAway = !window_->isVisible() || minimized;
    if (minimized) {
        // showNormal clears the minimised state, which show alone would keep.
        window_->showNormal();
    } else {
        window_->show();
    }
    window_->raise();
    window_->requestActivate();
    // The window's return counts as a resume for the application.
    if (wasAway && events_.windowReturned) events_.windowReturned();
}

void TrayService::hideWindow() {
    if (!window_) return;
    if (!trayAvailable()) {
        qCWarning(lcTray) << "no system tray on this desktop: minimising the window instead of"
                             " hiding it";
        window_->showMinimized();
        return;
    }
    // The icon appears before the window hides, so there is a way back.
    showTrayIcon();
    window_->hide();
}

void TrayService::configureBackgroundService(bool runInBackground, const QString& tooltip) {
    runInBackground_ = runInBackground;
    // An empty tooltip keeps the previous one.
    if (!tooltip.isEmpty()) tooltip_ = tooltip;
    icon_.setToolTip(this->tooltip());
    if (!window_) return;
    // The icon goes only when background mode is off and the window is visible; otherwise it is
    // the way back.
    if (runInBackground_ || !window_->isVisible()) {
        showTrayIcon();
    } else {
        removeTrayIcon();
    }
}

void TrayService::hideToTray() { hideWindow(); }

bool TrayService::setLaunchAtStartup(bool enabled, bool startMinimized) {
    return enabled ? autostart_.enable(startMinimized) : autostart_.disable();
}

void TrayService::notifyTrayState() {
    // Reports the flag together with whether the start-up entry exists at this moment.
    if (events_.trayStateChanged) events_.trayStateChanged(runInBackground_, autostart_.exists());
}

void TrayService::prepareMenu() {
    // Minimize is offered only while a window exists and is visible.
    minimize_->setVisible(window_ && window_->isVisible());
    background_->setChecked(runInBackground_);
    startup_->setChecked(autostart_.exists());
}

void TrayService::quit() {
    // quitting_ is set first, so eventFilter lets the close below through instead of hiding the
    // window.
    quitting_ = true;
    removeTrayIcon();
    if (window_) window_->close();
    emit quitRequested();
}

bool TrayService::eventFilter(QObject* watched, QEvent* event) {
    // Only close events of the watched window matter; every other event passes untouched.
    if (watched != window_ || event->type() != QEvent::Close) return false;
    if (quitting_ || !runInBackground_) {
        // The window really closes, and with it the program.
        removeTrayIcon();
        emit quitRequested();
        // Returning false lets the close go on as usual.
        return false;
    }
    // Background mode: the window goes, the program and its host stay.
    event->ignore();
    hideWindow();
    return true;
}

}  // namespace pellory
