#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellory::test {

// Runs one `pellory_desk` process (tests/support/desk_process) and reads its
// events: for the two-desk tests and the connect benchmark.
class DeskRunner {
public:
    using Event = nlohmann::ordered_json;
    struct Options {
        std::string id;
        std::string name = "Desk";
        std::string signalUrl;
        std::string dir;
        std::string unattended;   // host: unattended password
        bool hostAgent = false;   // register the real host agent plug-in
        std::string display;      // DISPLAY for the desk (host capture and input)
        // Qt platform plug-in: "xcb" makes the desk's clipboard the X
        // clipboard of `display`, as on a real desktop.
        std::string qpa = "offscreen";
        // Further environment variables for the desk (download folder, TMPDIR).
        std::vector<std::pair<std::string, std::string>> env;
        // A command that runs the desk, e.g. NetnsPair::command() without the
        // program ("ip netns exec NAME"); it must exec the desk in its place.
        std::vector<std::string> wrapper;
    };

    explicit DeskRunner(const Options& options) {
        QStringList args{"--id", QString::fromStdString(options.id), "--name",
                         QString::fromStdString(options.name), "--signal",
                         QString::fromStdString(options.signalUrl), "--dir",
                         QString::fromStdString(options.dir)};
        if (!options.unattended.empty()) args << "--unattended" << QString::fromStdString(options.unattended);
        if (options.hostAgent) args << "--host-agent";
        auto env = QProcessEnvironment::systemEnvironment();
        if (!options.display.empty()) env.insert("DISPLAY", QString::fromStdString(options.display));
        env.insert("QT_QPA_PLATFORM", QString::fromStdString(options.qpa));
        for (const auto& [name, value] : options.env) {
            env.insert(QString::fromStdString(name), QString::fromStdString(value));
        }
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        errPath_ = QString::fromStdString(options.dir + "/stderr.log");
        process_.setStandardErrorFile(errPath_);
        if (options.wrapper.empty()) {
            process_.start(binaryPath(), args);
        } else {
            QStringList line;
            for (const auto& part : options.wrapper) line << QString::fromStdString(part);
            const QString program = line.takeFirst();
            process_.start(program, line + QStringList{binaryPath()} + args);
        }
        process_.waitForStarted(10000);
    }
    ~DeskRunner() {
        if (process_.state() == QProcess::NotRunning) return;
        send("quit");
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    DeskRunner(const DeskRunner&) = delete;
    DeskRunner& operator=(const DeskRunner&) = delete;

    static QString binaryPath() {
        if (const char* p = std::getenv("PELLORY_DESK_BINARY")) return QString::fromLocal8Bit(p);
        const char* dir = std::getenv("PELLORY_BINARY_DIR");
        return QString::fromLocal8Bit(dir ? dir : ".") + "/tests/support/desk_process/pellory_desk";
    }

    bool running() const { return process_.state() != QProcess::NotRunning; }
    qint64 pid() const { return process_.processId(); }
    void send(const std::string& command) {
        process_.write((command + "\n").c_str());
        process_.waitForBytesWritten(1000);
    }
    void kill() {
        process_.kill();
        process_.waitForFinished(5000);
    }

    // Reads what the desk printed so far.
    void poll() {
        QCoreApplication::processEvents();
        buffer_ += process_.readAllStandardOutput().toStdString();
        for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
            const std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            try {
                events.push_back(Event::parse(line));
            } catch (...) {
            }
        }
    }

    // Waits for an event at or after `from` (an index into events) that
    // matches; returns its index, or -1 after limitMs.
    int waitFor(const std::function<bool(const Event&)>& match, int limitMs, std::size_t from = 0) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            poll();
            for (std::size_t i = from; i < events.size(); ++i) {
                if (match(events[i])) return int(i);
            }
            if (timer.elapsed() > limitMs || !running()) {
                poll();
                for (std::size_t i = from; i < events.size(); ++i) {
                    if (match(events[i])) return int(i);
                }
                return -1;
            }
            process_.waitForReadyRead(50);
        }
    }
    // Waits for a "state" event whose phase is `phase` (and role, if given).
    int waitForPhase(const std::string& phase, int limitMs, std::size_t from = 0) {
        return waitFor(
            [&](const Event& e) { return e.value("ev", "") == "state" && e.value("phase", "") == phase; },
            limitMs, from);
    }
    Event lastState() {
        poll();
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->value("ev", "") == "state") return *it;
        }
        return Event::object();
    }
    std::vector<std::string> hostCalls(std::size_t from = 0) {
        poll();
        std::vector<std::string> out;
        for (std::size_t i = from; i < events.size(); ++i) {
            if (events[i].value("ev", "") == "hostcall") out.push_back(events[i].value("method", ""));
        }
        return out;
    }

    // Every event so far and the desk's error output, for a failure message.
    std::string dump() {
        poll();
        std::string out;
        for (const auto& e : events) out += e.dump() + "\n";
        QFile err(errPath_);
        if (err.open(QIODevice::ReadOnly)) out += "--- stderr:\n" + err.readAll().right(6000).toStdString();
        return out;
    }

    std::vector<Event> events;

private:
    QString errPath_;
    QProcess process_;
    std::string buffer_;
};

}  // namespace pellory::test
