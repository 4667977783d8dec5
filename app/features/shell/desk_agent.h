#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include "remote_input/remote_input.h"

namespace pellory {

// What the screens ask of the native host services: the window, the tray,
// the start-with-system entry and the input permission. The program forwards
// to RemoteInput (method channel "remote_input"); screen tests put a
// recording fake here.
class DeskAgent {
public:
    virtual ~DeskAgent() = default;
    virtual QCoro::Task<> showWindow() = 0;
    virtual QCoro::Task<> hideToTray() = 0;
    virtual QCoro::Task<bool> checkPermission() = 0;
    virtual QCoro::Task<bool> requestPermission() = 0;
    virtual QCoro::Task<bool> getLaunchAtStartup() = 0;
    // False when the system refused the change.
    virtual QCoro::Task<bool> setLaunchAtStartup(bool enabled, bool startMinimized) = 0;
    virtual QCoro::Task<> configureBackgroundService(bool runInBackground, QString tooltip) = 0;
};

class RemoteInputDeskAgent final : public DeskAgent {
public:
    QCoro::Task<> showWindow() override { return RemoteInput::showWindow(); }
    QCoro::Task<> hideToTray() override { return RemoteInput::hideToTray(); }
    QCoro::Task<bool> checkPermission() override { return RemoteInput::checkPermission(); }
    QCoro::Task<bool> requestPermission() override { return RemoteInput::requestPermission(); }
    QCoro::Task<bool> getLaunchAtStartup() override { return RemoteInput::getLaunchAtStartup(); }
    QCoro::Task<bool> setLaunchAtStartup(bool enabled, bool startMinimized) override {
        return RemoteInput::setLaunchAtStartup(enabled, startMinimized);
    }
    QCoro::Task<> configureBackgroundService(bool runInBackground, QString tooltip) override {
        return RemoteInput::configureBackgroundService(runInBackground, std::move(tooltip));
    }
};

}  // namespace pellory
