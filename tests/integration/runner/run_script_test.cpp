// scripts/run.sh on a machine without a display, as a person would run it
// over SSH: it starts the server, a virtual display and a host desk, says
// how to reach it, refuses to start a second server, and Ctrl+C stops all.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>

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
    EXPECT_TRUE(secondOut.contains(QStringLiteral("pellory-signal on ws://127.0.0.1:%1/ws").arg(port)))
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
