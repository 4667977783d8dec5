#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QWindow>

#include <functional>

#include "autostart_entry.h"

namespace pellory {

// The program's life in the notification area on a Linux desktop: the tray
// icon with its menu, closing the window into the tray while background mode
// is on, bringing the window back and the start-with-system entry. The
// channel methods "configureBackgroundService", "hideToTray", "showWindow",
// "getLaunchAtStartup" and "setLaunchAtStartup" land here.
//
// Without a tray host (no status-notifier or system-tray host on the
// desktop) nothing may vanish: hiding becomes minimising, with a log line.
class TrayService : public QObject {
    Q_OBJECT
public:
    // Events for the application: "onTrayStateChanged" and "onSystemResumed".
    struct Events {
        std::function<void(bool runInBackground, bool launchAtStartup)> trayStateChanged;
        std::function<void()> windowReturned;
    };

    TrayService(AutostartEntry autostart, Events events, QObject* parent = nullptr);
    ~TrayService() override;

    // The main window, once it exists; closing it is watched from here on.
    void setWindow(QWindow* window);

    // --- channel methods ---
    void configureBackgroundService(bool runInBackground, const QString& tooltip);
    void hideToTray();
    void showWindow() { showMainWindow(); }
    bool launchAtStartup() const { return autostart_.exists(); }
    bool setLaunchAtStartup(bool enabled, bool startMinimized);

    // The user's session ends: closing then really closes.
    void setQuitting() { quitting_ = true; }

    bool runInBackground() const { return runInBackground_; }
    QString tooltip() const;
    bool iconVisible() const { return icon_.isVisible(); }
    QMenu& menu() { return menu_; }

    // The tooltip keeps at most this many characters, as the notification
    // areas of every desktop cut it anyway.
    static constexpr qsizetype kTooltipLimit = 127;

signals:
    // The window really closed ("Quit Pellory", or closed with background
    // mode off): the program ends.
    void quitRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static bool trayAvailable();
    void showTrayIcon();
    void removeTrayIcon();
    void showMainWindow();
    // Into the tray when there is one, minimised otherwise.
    void hideWindow();
    void notifyTrayState();
    void prepareMenu();
    void quit();

    AutostartEntry autostart_;
    Events events_;
    QPointer<QWindow> window_;
    QSystemTrayIcon icon_;
    QMenu menu_;
    QAction* open_ = nullptr;
    QAction* minimize_ = nullptr;
    QAction* background_ = nullptr;
    QAction* startup_ = nullptr;
    QAction* quit_ = nullptr;
    bool runInBackground_ = true;
    bool quitting_ = false;
    QString tooltip_ = QStringLiteral("Pellory \u2014 Remote Desktop");
};

}  // namespace pellory
