#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace pellory::test {

// A private home for one run of the real `pellory` program: its own
// configuration, state and runtime folders, no display and no D-Bus unless
// the test adds them, so that nothing of the machine's user leaks in.
class RunnerHome {
public:
    RunnerHome();

    bool ok() const { return dir_.isValid(); }
    QString path() const { return dir_.path(); }
    QString configDir() const { return dir_.path() + QStringLiteral("/config"); }
    QString preferencesPath() const { return configDir() + QStringLiteral("/Pellory/pellory.ini"); }
    QString autostartPath() const {
        return configDir() + QStringLiteral("/autostart/pellory.desktop");
    }

    QProcessEnvironment& env() { return env_; }

    static QString binaryPath();

private:
    QTemporaryDir dir_;
    QProcessEnvironment env_;
};

// The result of a run to completion.
struct RunResult {
    int exitCode = -1;
    bool crashed = false;
    QString out;
    QString err;
};

RunResult runPellory(RunnerHome& home, const QStringList& args, const QByteArray& input = {},
                     int timeoutMs = 30000);

// A long-running `pellory` (the desktop program).
class PelloryProcess {
public:
    PelloryProcess(RunnerHome& home, const QStringList& args);
    ~PelloryProcess();
    PelloryProcess(const PelloryProcess&) = delete;
    PelloryProcess& operator=(const PelloryProcess&) = delete;

    bool running() const { return process_.state() != QProcess::NotRunning; }
    qint64 pid() const { return process_.processId(); }
    // Exit code after a normal exit within the limit; nothing otherwise.
    std::optional<int> waitForExit(int timeoutMs);
    void kill();
    // What it wrote to stderr so far.
    QString log();

private:
    QProcess process_;
    QString log_;
};

// Polls `done` (with Qt events processed) until it holds or the time is up.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// A private D-Bus daemon (no service activation: nothing of the machine
// starts on it), used as the session or the system bus of a test.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    bool ok() const { return !address_.isEmpty(); }
    const QString& address() const { return address_; }

private:
    QTemporaryDir dir_;
    QProcess daemon_;
    QString address_;
};

}  // namespace pellory::test
