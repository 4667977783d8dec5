#include "netns_pair.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <unistd.h>

namespace pellory::test {

namespace {

std::atomic<int> counter{0};

// Runs a short command and returns its exit code (-1 when it could not run);
// its output goes to `output`.
int run(const QString& program, const QStringList& args, QString* output = nullptr) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForStarted(5000)) return -1;
    if (!process.waitForFinished(15000)) {
        process.kill();
        process.waitForFinished(2000);
        return -1;
    }
    if (output) *output = QString::fromLocal8Bit(process.readAll()).trimmed();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QString ipTool() {
    return QStandardPaths::findExecutable(QStringLiteral("ip"),
                                          {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
}

}  // namespace

NetnsPair::NetnsPair() {
    if (ipTool().isEmpty()) {
        error_ = QStringLiteral("the `ip` tool (iproute2) is not installed");
        return;
    }
    if (geteuid() != 0) {
        error_ = QStringLiteral("creating network namespaces needs root");
        return;
    }
    removeStale();
    const QString base = QStringLiteral("pel%1n%2").arg(getpid()).arg(counter++);
    nameA_ = base + QLatin1Char('a');
    nameB_ = base + QLatin1Char('b');
    if (!ip({"netns", "add", nameA_})) return;
    created_ = true;
    if (!ip({"netns", "add", nameB_})) return;
    const QString dev = interfaceName();
    if (!ip({"link", "add", dev, "netns", nameA_, "type", "veth", "peer", "name", dev, "netns",
             nameB_}))
        return;
    for (Side side : {Side::A, Side::B}) {
        const QString ns = name(side);
        if (!ip({"-n", ns, "addr", "add", address(side) + "/24", "dev", dev})) return;
        if (!ip({"-n", ns, "link", "set", dev, "up"})) return;
        if (!ip({"-n", ns, "link", "set", "lo", "up"})) return;
    }
    // Namespaces are there either way; a link that never comes up makes the
    // session fail visibly rather than skip.
    waitUntilUp();
}

NetnsPair::~NetnsPair() {
    if (!created_) return;
    // Deleting a namespace destroys the veth end inside it, and with it the
    // other end.
    run(ipTool(), {"netns", "del", nameA_});
    run(ipTool(), {"netns", "del", nameB_});
}

QString NetnsPair::address(Side side) const {
    return side == Side::A ? QStringLiteral("10.201.0.1") : QStringLiteral("10.201.0.2");
}

QStringList NetnsPair::command(Side side, const QString& program, const QStringList& args) const {
    return QStringList{ipTool(), QStringLiteral("netns"), QStringLiteral("exec"), name(side),
                       program} +
           args;
}

void NetnsPair::start(QProcess& process, Side side, const QString& program,
                      const QStringList& args) const {
    QStringList line = command(side, program, args);
    const QString tool = line.takeFirst();
    process.start(tool, line);
}

bool NetnsPair::cut() {
    return ip({"-n", nameA_, "link", "set", interfaceName(), "down"}) &&
           ip({"-n", nameB_, "link", "set", interfaceName(), "down"});
}

bool NetnsPair::restore() {
    if (!ip({"-n", nameA_, "link", "set", interfaceName(), "up"}) ||
        !ip({"-n", nameB_, "link", "set", interfaceName(), "up"}))
        return false;
    if (waitUntilUp()) return true;
    error_ = QStringLiteral("%1 did not come up within 10 s").arg(interfaceName());
    return false;
}

bool NetnsPair::waitUntilUp() {
    // "up" only sets the administrative flag; the operational state follows
    // from the kernel's link watcher a little later (up to a second, more on
    // a busy machine). Until then the interface lacks IFF_RUNNING, and
    // libnice gathers no candidate on an interface without it.
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        bool up = true;
        for (Side side : {Side::A, Side::B}) {
            QString output;
            if (run(ipTool(), {"-n", name(side), "-o", "link", "show", "dev", interfaceName()},
                    &output) != 0 ||
                !output.contains(QLatin1String(" state UP "))) {
                up = false;
                break;
            }
        }
        if (up) return true;
        if (waited.elapsed() > 10000) return false;
        QThread::msleep(10);
    }
}

bool NetnsPair::ip(const QStringList& args) {
    QString output;
    const int code = run(ipTool(), args, &output);
    if (code == 0) return true;
    error_ = QStringLiteral("ip %1 failed (%2): %3")
                 .arg(args.join(QLatin1Char(' ')))
                 .arg(code)
                 .arg(output);
    return false;
}

void NetnsPair::removeStale() {
    QString list;
    if (run(ipTool(), {"netns", "list"}, &list) != 0) return;
    static const QRegularExpression ours(QStringLiteral("^pel(\\d+)n\\d+[ab]$"));
    for (const QString& line : list.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString ns = line.section(QLatin1Char(' '), 0, 0);
        const auto match = ours.match(ns);
        if (!match.hasMatch()) continue;
        const pid_t pid = match.captured(1).toInt();
        if (pid == getpid() || kill(pid, 0) == 0 || errno == EPERM) continue;
        run(ipTool(), {"netns", "del", ns});
    }
}

}  // namespace pellory::test
