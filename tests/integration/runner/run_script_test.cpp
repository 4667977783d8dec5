// scripts/run.sh on a machine without a display, as a person would run it
// over SSH: it starts the server, a virtual display only its user's clients
// may use and a host desk, says how to reach it, refuses to start a second
// server, and Ctrl+C stops all.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <csignal>

#include "child_process.h"
#include "runner_env.h"

namespace pellory::test {
namespace {

using namespace std::chrono_literals;

QProcessEnvironment cleanEnvironment(const QString& home, int port) {
    // Only what a fresh log-in over SSH has: no display, no session bus.
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("PELLORY_RUN_SKIP_BUILD"), QStringLiteral("1"));
    env.insert(QStringLiteral("PELLORY_BUILD_DIR"), qEnvironmentVariable("PELLORY_BINARY_DIR"));
    env.insert(QStringLiteral("PELLORY_SIGNAL_PORT"), QString::number(port));
    return env;
}

QString script() { return qEnvironmentVariable("PELLORY_SOURCE_DIR") + "/scripts/run.sh"; }

bool healthy(int port) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
    if (!socket.waitForConnected(2000)) return false;
    socket.write("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    socket.waitForBytesWritten(2000);
    QByteArray answer;
    while (socket.waitForReadyRead(2000)) answer += socket.readAll();
    return answer.startsWith("HTTP/1.1 200");
}

// The processes of a session (run.sh is started as its leader).
std::vector<int> sessionMembers(int sid) {
    std::vector<int> members;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const int pid = entry.toInt(&isPid);
        if (!isPid) continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QString text = QString::fromLatin1(stat.readAll());
        // Fields after the command name: state ppid pgrp session ...
        const QStringList fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 3 && fields[0] != QLatin1String("Z") && fields[3].toInt() == sid) {
            members.push_back(pid);
        }
    }
    return members;
}

// Whether an X client gets in: `xdpyinfo` on `display`, with only the cookie
// file given (none: no XAUTHORITY, and a home without ~/.Xauthority).
bool xClientAdmitted(const QString& display, const QString& authority) {
    QTemporaryDir emptyHome;
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    env.insert(QStringLiteral("HOME"), emptyHome.path());
    env.insert(QStringLiteral("DISPLAY"), display);
    if (!authority.isEmpty()) env.insert(QStringLiteral("XAUTHORITY"), authority);
    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral("xdpyinfo"), {});
    if (!probe.waitForFinished(20000)) {
        probe.kill();
        probe.waitForFinished();
        return false;
    }
    return probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0 &&
           probe.readAllStandardOutput().contains("name of display");
}

int fileMode(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return -1;
    return static_cast<int>(info.st_mode & 07777);
}

// A cookie file for `display` with a cookie of our own choosing.
QString forgedCookieFile(const QTemporaryDir& dir, const QString& display) {
    const QString path = dir.filePath(QStringLiteral("forged.auth"));
    QProcess xauth;
    xauth.start(QStringLiteral("xauth"),
                {QStringLiteral("-q"), QStringLiteral("-f"), path, QStringLiteral("add"), display,
                 QStringLiteral("."), QStringLiteral("00112233445566778899aabbccddeeff")});
    xauth.waitForFinished(10000);
    return path;
}

// The display run.sh starts for a headless host, started by the same shell
// function: only a client holding its cookie gets in, before and after the
// server's reset when its last client leaves.
TEST(RunScript, ItsVirtualDisplayAdmitsOnlyClientsWithItsCookie) {
    QTemporaryDir dir;
    QProcess shell;
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    env.insert(QStringLiteral("HOME"), dir.path());
    shell.setProcessEnvironment(env);
    // Runs until its input closes, then stops the display.
    shell.start(
        QStringLiteral("bash"),
        {QStringLiteral("-c"),
         QStringLiteral("source \"$0\" && start_private_display \"$1\" 640x480x24 || exit 1; "
                        "echo \"ready $DISPLAY $XAUTHORITY\"; cat >/dev/null; "
                        "kill \"$xvfb_pid\"; wait \"$xvfb_pid\""),
         qEnvironmentVariable("PELLORY_SOURCE_DIR") + "/scripts/private-display.sh", dir.path()});
    ASSERT_TRUE(shell.waitForStarted(5000));
    QString out;
    ASSERT_TRUE(waitUntil(
        [&] {
            out += QString::fromLocal8Bit(shell.readAllStandardOutput());
            return out.contains('\n') || shell.state() == QProcess::NotRunning;
        },
        30s))
        << "no display: " << shell.readAllStandardError().toStdString();
    const QStringList ready = out.trimmed().split(' ');
    ASSERT_EQ(ready.size(), 3) << out.toStdString() << shell.readAllStandardError().toStdString();
    const QString display = ready[1];
    const QString authority = ready[2];
    EXPECT_EQ(authority, dir.filePath(QStringLiteral("xvfb.auth")));
    EXPECT_EQ(fileMode(authority), 0600);

    EXPECT_TRUE(xClientAdmitted(display, authority));
    // The first client has left: the server has reset and read the file again.
    EXPECT_FALSE(xClientAdmitted(display, QString()));
    EXPECT_FALSE(xClientAdmitted(display, forgedCookieFile(dir, display)));
    EXPECT_TRUE(xClientAdmitted(display, authority));

    shell.closeWriteChannel();
    EXPECT_TRUE(shell.waitForFinished(10000));
    EXPECT_FALSE(xClientAdmitted(display, authority)) << "the display outlived its script";
}

TEST(RunScript, WithoutADisplayItRunsAHostUntilCtrlCAndStopsEverything) {
    QTemporaryDir home;
    const int port = freeTcpPort();
    QProcess run;
    run.setProcessEnvironment(cleanEnvironment(home.path(), port));
    run.setProcessChannelMode(QProcess::MergedChannels);
    // Its own session, so that everything it starts can be found afterwards.
    run.start(QStringLiteral("setsid"), {QStringLiteral("bash"), script()});
    ASSERT_TRUE(run.waitForStarted(5000));
    const int sid = static_cast<int>(run.processId());

    QString out;
    const QRegularExpression registered(
        QStringLiteral("desk (\\d{3}) (\\d{3}) (\\d{3}) is registered with ws://127.0.0.1:%1/ws")
            .arg(port));
    QRegularExpressionMatch match;
    const bool online = waitUntil(
        [&] {
            out += QString::fromLocal8Bit(run.readAll());
            match = registered.match(out);
            // The last line of its start-up: everything is said by then.
            return (match.hasMatch() && out.contains(QStringLiteral("Ctrl+C stops"))) ||
                   run.state() == QProcess::NotRunning;
        },
        90s);
    ASSERT_TRUE(online && match.hasMatch()) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("no display"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("Xvfb")));
    EXPECT_TRUE(out.contains(QStringLiteral("ssh -N -L %1:127.0.0.1:%1").arg(port)));
    EXPECT_TRUE(out.contains(QStringLiteral("--set-unattended-password")));
    EXPECT_TRUE(healthy(port));

    // Its display is this user's alone; the desk on it was given the cookie
    // (it could not have registered otherwise).
    const QString state = home.filePath(QStringLiteral(".local/state/Pellory"));
    QFile shown(state + QStringLiteral("/xvfb.display"));
    ASSERT_TRUE(shown.open(QIODevice::ReadOnly));
    const QString display = QStringLiteral(":") + QString::fromLatin1(shown.readAll()).trimmed();
    EXPECT_EQ(fileMode(state + QStringLiteral("/xvfb.auth")), 0600);
    EXPECT_TRUE(out.contains(QStringLiteral("virtual display %1").arg(display)))
        << out.toStdString();
    EXPECT_FALSE(xClientAdmitted(display, QString()));
    EXPECT_TRUE(xClientAdmitted(display, state + QStringLiteral("/xvfb.auth")));

    // The ID printed is this home's desk.
    RunnerHome probe;
    probe.env().insert(QStringLiteral("HOME"), home.path());
    probe.env().remove(QStringLiteral("XDG_CONFIG_HOME"));
    const RunResult id = runPellory(probe, {QStringLiteral("--id")});
    EXPECT_EQ(id.out.trimmed(), match.captured(1) + match.captured(2) + match.captured(3));

    // A second run says what runs and starts nothing.
    QProcess second;
    second.setProcessEnvironment(cleanEnvironment(home.path(), port));
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QStringLiteral("bash"), {script()});
    ASSERT_TRUE(second.waitForFinished(20000));
    const QString secondOut = QString::fromLocal8Bit(second.readAll());
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(secondOut.contains(QStringLiteral("already running"))) << secondOut.toStdString();
    EXPECT_TRUE(
        secondOut.contains(QStringLiteral("pellory-signal on ws://127.0.0.1:%1/ws").arg(port)))
        << secondOut.toStdString();
    EXPECT_TRUE(secondOut.contains(id.out.trimmed())) << secondOut.toStdString();
    EXPECT_TRUE(run.state() == QProcess::Running);
    EXPECT_TRUE(healthy(port));

    // Ctrl+C.
    ::kill(sid, SIGINT);
    ASSERT_TRUE(run.waitForFinished(30000)) << out.toStdString();
    out += QString::fromLocal8Bit(run.readAll());
    EXPECT_EQ(run.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("run: stopped"))) << out.toStdString();
    EXPECT_TRUE(waitUntil([&] { return sessionMembers(sid).empty(); }, 5s))
        << "left behind: " << sessionMembers(sid).size() << " processes";
    EXPECT_FALSE(healthy(port));
}

}  // namespace
}  // namespace pellory::test
