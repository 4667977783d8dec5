/*
 * Builds and drives two network namespaces joined by an external path emulator process. The
 * constructor checks the `ip` tool, root and /dev/net/tun, removes namespaces left by dead
 * processes, creates both namespaces, starts the emulator with their names and the profile's
 * stages, and waits for its "ready" line, which sets ok(). Later commands go through ask(), which
 * writes one line to the emulator's input and reads output lines until one carries the expected
 * prefix or "error", within a ten-second budget. The destructor stops the emulator before deleting
 * the namespaces.
 */
#include "net_path.h"

#include "path_text.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <unistd.h>

namespace pellory::test {

namespace {

// Numbers the NetPaths of this process so their names differ.
std::atomic<int> counter{0};

constexpr int kAnswerTimeoutMs = 10000;

// Runs a short command and returns its exit code (-1 when it could not run).
int run(const QString& program, const QStringList& args, QString* output = nullptr) {
    QProcess process;
    // Merged so the caller's output holds error text too, for error messages.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForStarted(5000)) return -1;
    if (!process.waitForFinished(15000)) {
        process.kill();
        process.waitForFinished(2000);
        return -1;
    }
    if (output) *output = QString::fromLocal8Bit(process.readAll()).trimmed();
    // A crash yields -1 rather than an exit code.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QString ipTool() {
    // Searches only these directories; an empty result makes the constructor fail with its first
    // error.
    return QStandardPaths::findExecutable(QStringLiteral("ip"),
                                          {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
}

// Removes namespaces of this kind whose creating process no longer exists.
void removeStale() {
    QString list;
    if (run(ipTool(), {"netns", "list"}, &list) != 0) return;
    // Captures the pid from names such as "pth<pid>n<k>a".
    static const QRegularExpression ours(QStringLiteral("^pth(\\d+)n\\d+[ab]$"));
    for (const QString& line : list.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // A listed line may carry more after the name; only the first word is the name.
        const QString ns = line.section(QLatin1Char(' '), 0, 0);
        const auto match = ours.match(ns);
        if (!match.hasMatch()) continue;
        const pid_t pid = match.captured(1).toInt();
        // Skips this process and any pid that still exists: signal 0 succeeds, or fails with EPERM
        // for another user's process. Only other failures lead to deletion.
        if (pid == getpid() || kill(pid, 0) == 0 || errno == EPERM) continue;
        run(ipTool(), {"netns", "del", ns});
    }
}

path::DirectionCounters directionCounters(const QJsonObject& object) {
    const auto count = [&](const char* key) {
        // JSON numbers arrive as doubles; a missing key counts as 0.
        return static_cast<std::uint64_t>(object.value(QLatin1String(key)).toDouble());
    };
    path::DirectionCounters c;
    c.packetsIn = count("in");
    c.bytesIn = count("in_bytes");
    c.packetsOut = count("out");
    c.bytesOut = count("out_bytes");
    c.lostRandom = count("lost_random");
    c.lostBurst = count("lost_burst");
    c.droppedQueue = count("dropped_queue");
    return c;
}

}  // namespace

NetPath::NetPath(const path::Profile& profile) {
    if (ipTool().isEmpty()) {
        error_ = QStringLiteral("the `ip` tool (iproute2) is not installed");
        return;
    }
    if (geteuid() != 0) {
        error_ = QStringLiteral("creating network namespaces and TUN devices needs root");
        return;
    }
    if (!QFile::exists(QStringLiteral("/dev/net/tun"))) {
        error_ = QStringLiteral("/dev/net/tun is missing");
        return;
    }
    removeStale();
    // pid 4242 with one earlier NetPath gives "pth4242n1", so "pth4242n1a" and "pth4242n1b".
    const QString base = QStringLiteral("pth%1n%2").arg(getpid()).arg(counter++);
    nameA_ = base + QLatin1Char('a');
    nameB_ = base + QLatin1Char('b');
    QString output;
    for (const QString& ns : {nameA_, nameB_}) {
        if (const int code = run(ipTool(), {"netns", "add", ns}, &output); code != 0) {
            error_ =
                QStringLiteral("ip netns add %1 failed (%2): %3").arg(ns).arg(code).arg(output);
            return;
        }
        // Set after the first namespace exists, so if the second fails the destructor still
        // deletes both names, ignoring the failed delete's exit code.
        created_ = true;
    }

    emulator_ = std::make_unique<QProcess>();
    // Its complaints belong in the test's log.
    emulator_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    emulator_->start(QStringLiteral(PELLORY_PATH_EMULATOR),
                     {"--ns-a", nameA_, "--ns-b", nameB_, "--schedule",
                      QString::fromStdString(path::formatStages(profile.stages))});
    if (!emulator_->waitForStarted(5000)) {
        error_ =
            QStringLiteral("the path emulator did not start: %1").arg(emulator_->errorString());
        return;
    }
    // It answers "ready" once both devices are up and it forwards.
    ready_ = ask({}, QStringLiteral("ready")).has_value();
}

NetPath::~NetPath() {
    stopEmulator();
    if (!created_) return;
    run(ipTool(), {"netns", "del", nameA_});
    run(ipTool(), {"netns", "del", nameB_});
}

bool NetPath::stopEmulator() {
    // No emulator (a prerequisite failed) or one already exited counts as stopped.
    if (!emulator_ || emulator_->state() == QProcess::NotRunning) return true;
    // End of input stops it; the devices go with its descriptors.
    emulator_->closeWriteChannel();
    if (emulator_->waitForFinished(5000)) return true;
    emulator_->kill();
    return emulator_->waitForFinished(2000);
}

QString NetPath::address(Side side) {
    return side == Side::A ? QStringLiteral("10.203.0.1") : QStringLiteral("10.203.0.2");
}

QStringList NetPath::command(Side side, const QString& program, const QStringList& args) const {
    return QStringList{ipTool(), QStringLiteral("netns"), QStringLiteral("exec"), name(side),
                       program} +
           args;
}

void NetPath::start(QProcess& process, Side side, const QString& program,
                    const QStringList& args) const {
    QStringList line = command(side, program, args);
    // The `ip` tool becomes the program and the rest its arguments: ip netns exec <name> program
    // args.
    const QString tool = line.takeFirst();
    process.start(tool, line);
}

std::optional<QString> NetPath::ask(const QString& line, const QString& answerPrefix) {
    if (!emulator_ || emulator_->state() != QProcess::Running) {
        error_ = QStringLiteral("the path emulator is not running");
        return std::nullopt;
    }
    if (!line.isEmpty()) emulator_->write((line + QLatin1Char('\n')).toUtf8());
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        // Lines that start with neither the prefix nor "error" are skipped; "counters {...}" asked
        // with prefix "counters" returns "{...}".
        while (emulator_->canReadLine()) {
            const QString answer = QString::fromUtf8(emulator_->readLine()).trimmed();
            if (answer.startsWith(answerPrefix)) return answer.mid(answerPrefix.size()).trimmed();
            if (answer.startsWith(QLatin1String("error"))) {
                error_ = QStringLiteral("path emulator: %1").arg(answer);
                return std::nullopt;
            }
        }
        // The budget covers the whole wait, not each read: after 7 s only 3 s remain.
        const qint64 left = kAnswerTimeoutMs - waited.elapsed();
        if (left <= 0 || !emulator_->waitForReadyRead(static_cast<int>(left))) {
            // Tells silence apart from an emulator that has exited.
            error_ = emulator_->state() == QProcess::Running
                         ? QStringLiteral("the path emulator did not answer \"%1\"").arg(line)
                         : QStringLiteral("the path emulator exited (code %1)")
                               .arg(emulator_->exitCode());
            return std::nullopt;
        }
    }
}

bool NetPath::setProfile(const path::Profile& profile) {
    return ask(QStringLiteral("schedule ") +
                   QString::fromStdString(path::formatStages(profile.stages)),
               QStringLiteral("ok"))
        .has_value();
}

bool NetPath::setShape(Direction direction, const path::Shape& shape) {
    return ask(QLatin1String(direction == Direction::Down ? "down " : "up ") +
                   QString::fromStdString(path::formatShape(shape)),
               QStringLiteral("ok"))
        .has_value();
}

std::optional<NetPath::Counters> NetPath::counters() {
    const auto answer = ask(QStringLiteral("counters"), QStringLiteral("counters"));
    if (!answer) return std::nullopt;
    // Text that is not a JSON object gives an empty object and fails the "down" check; a missing
    // "up" gives zero counters.
    const QJsonObject object = QJsonDocument::fromJson(answer->toUtf8()).object();
    if (!object.contains(QLatin1String("down"))) {
        error_ = QStringLiteral("unreadable counters: %1").arg(*answer);
        return std::nullopt;
    }
    return Counters{directionCounters(object.value(QLatin1String("down")).toObject()),
                    directionCounters(object.value(QLatin1String("up")).toObject())};
}

}  // namespace pellory::test
