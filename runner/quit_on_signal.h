#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>

namespace pellory {

// SIGINT, SIGTERM and SIGHUP end the program through its event loop, so
// that the host agent restores the cursor and the display modes and the
// signaling server sees the desk leave, instead of dying mid-way (Ctrl+C in
// a terminal, a service manager stopping it). A second signal ends the
// process at once. One per process.
class QuitOnSignal : public QObject {
    Q_OBJECT
public:
    explicit QuitOnSignal(QObject* parent = nullptr);
    ~QuitOnSignal() override;

signals:
    void quitRequested(int signal);

private:
    int fds_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace pellory
