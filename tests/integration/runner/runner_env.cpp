/*
 * Starts the real pellory program for integration tests inside a throwaway home. RunnerHome builds
 * the temporary folders and an environment that points every XDG variable there, with display and
 * bus variables cleared. runPellory and PelloryProcess both start the program named by binaryPath
 * with that environment: the first runs it to completion and captures its output, the second
 * leaves it running until the object is destroyed. waitUntil polls a condition while letting Qt
 * deliver events, which PrivateBus relies on to read the address its dbus-daemon prints.
 */
#include "runner_env.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

#include <csignal>

namespace pellory::test {

RunnerHome::RunnerHome() : env_(QProcessEnvironment::systemEnvironment()) {
    const QString base = dir_.path();
    for (const char* sub : {"config", "state", "data", "cache", "run"}) {
        QDir().mkpath(base + QLatin1Char('/') + QLatin1String(sub));
    }
    // The XDG base directory rules ask for a runtime folder that only its owner can access, mode
    // 0700.
    QFile::setPermissions(base + QStringLiteral("/run"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env_.insert(QStringLiteral("HOME"), base);
    env_.insert(QStringLiteral("XDG_CONFIG_HOME"), base + QStringLiteral("/config"));
    env_.insert(QStringLiteral("XDG_STATE_HOME"), base + QStringLiteral("/state"));
    env_.insert(QStringLiteral("XDG_DATA_HOME"), base + QStringLiteral("/data"));
    env_.insert(QStringLiteral("XDG_CACHE_HOME"), base + QStringLiteral("/cache"));
    env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), base + QStringLiteral("/run"));
    // No desktop and no buses: a test adds what it needs. An unreachable
    // bus makes the keyring fail at once, so secrets take the fallback.
    env_.remove(QStringLiteral("DISPLAY"));
    env_.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env_.remove(QStringLiteral("QT_QPA_PLATFORM"));
    // Neither socket is ever created, so connecting fails instead of reaching the machine's own
    // buses; env() hands this environment out by reference, so a test can replace these values
    // before it starts a process.
    env_.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                QStringLiteral("unix:path=") + base + QStringLiteral("/run/no-session-bus"));
    env_.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                QStringLiteral("unix:path=") + base + QStringLiteral("/run/no-system-bus"));
}

// PELLORY_BINARY names the program outright; otherwise the path is PELLORY_BINARY_DIR plus
// /runner/pellory, and with neither variable set it is ./runner/pellory, relative to the working
// folder.
QString RunnerHome::binaryPath() {
    if (const char* p = std::getenv("PELLORY_BINARY")) return QString::fromLocal8Bit(p);
    const char* dir = std::getenv("PELLORY_BINARY_DIR");
    return QString::fromLocal8Bit(dir ? dir : ".") + QStringLiteral("/runner/pellory");
}

RunResult runPellory(RunnerHome& home, const QStringList& args, const QByteArray& input,
                     int timeoutMs) {
    QProcess process;
    process.setProcessEnvironment(home.env());
    process.start(RunnerHome::binaryPath(), args);
    RunResult result;
    if (!process.waitForStarted(10000)) {
        result.err = process.errorString();
        return result;
    }
    process.write(input);
    // Closing stdin ends the program's input right after `input`, so a prompt that reads a line
    // gets end of input instead of waiting forever; an empty input closes it at once.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        result.err = QStringLiteral("timed out");
        return result;
    }
    // On a start failure or a timeout the earlier returns leave exitCode at -1, and err holds the
    // reason instead of the program's stderr.
    result.crashed = process.exitStatus() != QProcess::NormalExit;
    result.exitCode = process.exitCode();
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

PelloryProcess::PelloryProcess(RunnerHome& home, const QStringList& args) {
    process_.setProcessEnvironment(home.env());
    // Only stderr is kept: stdout goes to the null device so a long-running program never fills a
    // pipe nobody reads, and log() drains stderr.
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.start(RunnerHome::binaryPath(), args);
    process_.waitForStarted(10000);
}

PelloryProcess::~PelloryProcess() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(10000)) kill();
}

std::optional<int> PelloryProcess::waitForExit(int timeoutMs) {
    if (process_.state() != QProcess::NotRunning && !process_.waitForFinished(timeoutMs)) {
        return std::nullopt;
    }
    // A crash also yields nullopt, so the result alone does not tell a crash from a timeout.
    if (process_.exitStatus() != QProcess::NormalExit) return std::nullopt;
    return process_.exitCode();
}

void PelloryProcess::kill() {
    process_.kill();
    process_.waitForFinished(5000);
}

QString PelloryProcess::log() {
    // readAllStandardError empties Qt's buffer, so each call appends only what is new to log_ and
    // returns everything seen so far.
    log_ += QString::fromLocal8Bit(process_.readAllStandardError());
    return log_;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        // The condition is checked before the deadline, so it gets at least one look even with a
        // zero limit, and a result that turns true at the last moment still counts.
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(50);
    }
}

PrivateBus::PrivateBus() {
    const QString config = dir_.path() + QStringLiteral("/bus.conf");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(QStringLiteral(
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                   "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>custom</type><listen>unix:dir=%1</listen>"
                   "<auth>EXTERNAL</auth><policy context=\"default\">"
                   "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                   "<allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n")
                   .arg(dir_.path())
                   .toUtf8());
    file.close();
    // --nofork keeps the daemon as this QProcess's child so the destructor can stop it;
    // --print-address=1 writes the bus address as one line on stdout.
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                   QStringLiteral("--print-address=1")});
    if (!daemon_.waitForStarted(5000)) return;
    // Stops waiting once the address line is readable or the daemon has exited; in the latter case
    // readLine yields nothing and address_ stays empty, so ok() answers false.
    waitUntil([this] { return daemon_.canReadLine() || daemon_.state() == QProcess::NotRunning; },
              std::chrono::seconds(5));
    address_ = QString::fromLocal8Bit(daemon_.readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
    if (daemon_.state() == QProcess::NotRunning) return;
    daemon_.terminate();
    if (!daemon_.waitForFinished(3000)) daemon_.kill();
    daemon_.waitForFinished(3000);
}

}  // namespace pellory::test
