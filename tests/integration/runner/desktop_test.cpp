// The real `pellory` program on Xvfb: its window, the tray icon and menu in a
// real tray host (trayer), closing into the tray, the start-with-system
// entry, one instance per user and the system's resume signal.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <memory>

#include <csignal>

#include "accessibility_tree.h"
#include "core/identity.h"
#include "core/preference_keys.h"
#include "core/qsettings_preferences_store.h"
#include "desk_runner.h"
#include "runner_env.h"
#include "signal_server_process.h"
#include "x_windows.h"
#include "xvfb_display.h"

namespace pellory::test {
namespace {

using namespace std::chrono_literals;

// A display, optionally with a tray host, and private session and system
// buses for the program.
class Desktop {
public:
    explicit Desktop(bool withTray)
        : xvfb_(XvfbDisplay::Options{.width = 1600, .height = 900, .depth = 24, .extraArgs = {}}) {
        if (!xvfb_.ok()) return;
        auto& env = home.env();
        env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(xvfb_.name()));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), sessionBus.address());
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), systemBus.address());
        x = std::make_unique<XWindows>(xvfb_.name());
        if (withTray) {
            auto trayEnv = QProcessEnvironment::systemEnvironment();
            trayEnv.insert(QStringLiteral("DISPLAY"), QString::fromStdString(xvfb_.name()));
            tray_.setProcessEnvironment(trayEnv);
            tray_.start(QStringLiteral("trayer"),
                        {"--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                         "32", "--SetDockType", "true", "--expand", "true"});
            tray_.waitForStarted(5000);
            QThread::msleep(500);
        }
    }
    ~Desktop() {
        // The X connection goes before the display does (Xlib exits the
        // process when its server vanishes under it).
        x.reset();
        if (tray_.state() != QProcess::NotRunning) {
            tray_.terminate();
            if (!tray_.waitForFinished(3000)) tray_.kill();
            tray_.waitForFinished(3000);
        }
    }
    bool ok() const {
        return xvfb_.ok() && x && x->ok() && sessionBus.ok() && systemBus.ok() &&
               (tray_.state() == QProcess::Running || tray_.program().isEmpty());
    }
    // The signaling URL of a server that is not there: the desk stays offline.
    static QStringList offline() {
        return {QStringLiteral("--signaling-url"), QStringLiteral("ws://127.0.0.1:9/ws")};
    }

    bool mainViewable() {
        const auto w = x->mainWindow();
        return w && w->viewable;
    }
    bool waitForMain(bool viewable, std::chrono::milliseconds limit = 20s) {
        return waitUntil([&] { return mainViewable() == viewable; }, limit);
    }
    std::optional<XWindows::Info> waitForTrayIcon() {
        std::optional<XWindows::Info> icon;
        waitUntil([&] { return (icon = x->trayIcon()).has_value(); }, 20s);
        return icon;
    }
    // Opens the tray menu and runs its n-th visible entry (1-based) with the
    // keyboard, as a person could.
    bool chooseFromTrayMenu(int entry) {
        const auto icon = x->trayIcon();
        if (!icon) return false;
        x->click(icon->x + icon->width / 2, icon->y + icon->height / 2, 3);
        if (!waitUntil([&] { return x->popup().has_value(); }, 5s)) return false;
        // The menu is mapped before it takes the keyboard; keys sent in
        // between are lost (seen once on a loaded machine with 300 ms).
        QThread::msleep(1000);
        for (int i = 0; i < entry; ++i) x->key("Down");
        x->key("Return");
        return waitUntil([&] { return !x->popup().has_value(); }, 5s);
    }
    std::optional<bool> storedBool(const QString& key) {
        QSettingsPreferencesStore stored(home.preferencesPath());
        return stored.getBool(key);
    }

    RunnerHome home;
    PrivateBus sessionBus;
    PrivateBus systemBus;
    std::unique_ptr<XWindows> x;

private:
    XvfbDisplay xvfb_;
    QProcess tray_;
};

TEST(RunnerDesktop, StartedMinimizedItLivesInTheTrayAndTheMenuDrivesIt) {
    Desktop desktop(true);
    ASSERT_TRUE(desktop.ok());
    PelloryProcess pellory(desktop.home, Desktop::offline() << QStringLiteral("--minimized"));

    ASSERT_TRUE(desktop.waitForTrayIcon()) << pellory.log().toStdString();
    QThread::msleep(1000);
    EXPECT_FALSE(desktop.mainViewable()) << "--minimized must not show the window";

    // "Open Pellory".
    ASSERT_TRUE(desktop.chooseFromTrayMenu(1));
    ASSERT_TRUE(desktop.waitForMain(true, 5s));

    // "Start with the system (Minimized)": entry 4 now that "Minimize to Tray"
    // is shown too. The entry is written, valid, and the settings follow.
    const QString entry = desktop.home.autostartPath();
    ASSERT_TRUE(desktop.chooseFromTrayMenu(4));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(entry); }, 5s));
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("Exec=\"") + RunnerHome::binaryPath() +
                              QStringLiteral("\" --minimized\n")))
        << text.toStdString();
    QProcess validate;
    validate.start(QStringLiteral("desktop-file-validate"), {entry});
    ASSERT_TRUE(validate.waitForFinished(10000));
    EXPECT_EQ(validate.exitCode(), 0);
    EXPECT_EQ(validate.readAll().trimmed().toStdString(), "");
    EXPECT_TRUE(waitUntil([&] { return desktop.storedBool(keys::kLaunchAtStartup) == true; }, 5s));

    // Chosen again: the entry goes.
    ASSERT_TRUE(desktop.chooseFromTrayMenu(4));
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(entry); }, 5s));
    EXPECT_TRUE(waitUntil([&] { return desktop.storedBool(keys::kLaunchAtStartup) == false; }, 5s));

    // "Minimize to Tray" hides the window; the program stays.
    ASSERT_TRUE(desktop.chooseFromTrayMenu(2));
    EXPECT_TRUE(desktop.waitForMain(false, 5s));
    EXPECT_TRUE(pellory.running());
}

TEST(RunnerDesktop, QuitFromTheTrayMenuEndsTheProgramWhileHidden) {
    Desktop desktop(true);
    ASSERT_TRUE(desktop.ok());
    PelloryProcess pellory(desktop.home, Desktop::offline() << QStringLiteral("--minimized"));
    ASSERT_TRUE(desktop.waitForTrayIcon()) << pellory.log().toStdString();

    // "Quit Pellory" (entry 4 while the window is hidden) ends it although
    // background mode is on.
    ASSERT_TRUE(desktop.chooseFromTrayMenu(4));
    EXPECT_EQ(pellory.waitForExit(15000), 0) << pellory.log().toStdString();
}

TEST(RunnerDesktop, ClosingHidesWhileInBackgroundAndASecondStartBringsTheWindowBack) {
    Desktop desktop(true);
    ASSERT_TRUE(desktop.ok());
    auto first = std::make_unique<PelloryProcess>(desktop.home, Desktop::offline());
    ASSERT_TRUE(desktop.waitForMain(true)) << first->log().toStdString();
    ASSERT_TRUE(desktop.waitForTrayIcon());

    // Background mode is on by default: closing hides.
    desktop.x->requestClose(desktop.x->mainWindow()->id);
    ASSERT_TRUE(desktop.waitForMain(false, 5s));
    QThread::msleep(1000);
    EXPECT_TRUE(first->running());
    EXPECT_TRUE(desktop.x->trayIcon().has_value());

    // A second start shows the first one's window and leaves.
    const RunResult second = runPellory(desktop.home, Desktop::offline(), {}, 20000);
    EXPECT_EQ(second.exitCode, 0) << second.err.toStdString();
    EXPECT_TRUE(desktop.waitForMain(true, 5s));
    EXPECT_TRUE(first->running());

    // A crash leaves its lock and socket behind; the next start is not
    // blocked by them.
    first->kill();
    ASSERT_TRUE(desktop.waitForMain(false, 5s));
    PelloryProcess third(desktop.home, Desktop::offline());
    ASSERT_TRUE(desktop.waitForMain(true)) << third.log().toStdString();
    ASSERT_TRUE(desktop.waitForTrayIcon());
    EXPECT_TRUE(third.running());

    // Background mode off (tray menu entry 3): the stored setting follows, and
    // closing the window ends the program.
    ASSERT_TRUE(desktop.chooseFromTrayMenu(3));
    ASSERT_TRUE(waitUntil([&] { return desktop.storedBool(keys::kRunInBackground) == false; }, 5s));
    desktop.x->requestClose(desktop.x->mainWindow()->id);
    EXPECT_EQ(third.waitForExit(15000), 0) << third.log().toStdString();
}

TEST(RunnerDesktop, WithoutATrayHostClosingMinimisesInsteadOfVanishing) {
    Desktop desktop(false);
    ASSERT_TRUE(desktop.ok());
    PelloryProcess pellory(desktop.home, Desktop::offline());
    ASSERT_TRUE(desktop.waitForMain(true)) << pellory.log().toStdString();

    desktop.x->requestClose(desktop.x->mainWindow()->id);
    EXPECT_TRUE(
        waitUntil([&] { return pellory.log().contains(QStringLiteral("no system tray")); }, 5s))
        << pellory.log().toStdString();
    QThread::msleep(1000);
    EXPECT_TRUE(pellory.running());
    // Without a window manager nothing iconifies it: it is still there.
    EXPECT_TRUE(desktop.mainViewable());
}

// The signaling connection attempts the desk makes, seen by a listener that
// never answers the WebSocket handshake: the desk stays "connecting".
class SilentServer {
public:
    SilentServer() {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) sockets_.push_back(s);
        });
    }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/ws").arg(server_.serverPort()); }
    std::size_t connections() const { return sockets_.size(); }

private:
    QTcpServer server_;
    std::vector<QTcpSocket*> sockets_;
};

QDBusMessage prepareForSleep(bool start) {
    QDBusMessage signal = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
        QStringLiteral("PrepareForSleep"));
    signal << start;
    return signal;
}

TEST(RunnerDesktop, LogindsResumeSignalMakesTheDeskReconnectAtOnce) {
    Desktop desktop(true);
    ASSERT_TRUE(desktop.ok());
    auto logind = QDBusConnection::connectToBus(desktop.systemBus.address(),
                                                QStringLiteral("runner-test-logind"));
    auto stranger = QDBusConnection::connectToBus(desktop.systemBus.address(),
                                                  QStringLiteral("runner-test-stranger"));
    ASSERT_TRUE(logind.isConnected() && stranger.isConnected());
    ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));

    SilentServer server;
    PelloryProcess pellory(desktop.home, {QStringLiteral("--minimized"),
                                          QStringLiteral("--signaling-url"), server.url()});
    ASSERT_TRUE(waitUntil([&] { return server.connections() == 1; }, 20s))
        << pellory.log().toStdString();
    // Past the grace a resume gives a connection attempt that is under way,
    // and well before the registration time-out (10 s) would end it.
    QThread::msleep(3500);

    // Going to sleep is not a resume, and anyone but logind is not believed.
    logind.send(prepareForSleep(true));
    stranger.send(prepareForSleep(false));
    waitUntil([] { return false; }, 1500ms);
    EXPECT_EQ(server.connections(), 1u);

    logind.send(prepareForSleep(false));
    EXPECT_TRUE(waitUntil([&] { return server.connections() == 2; }, 2500ms))
        << pellory.log().toStdString();
    EXPECT_TRUE(pellory.log().contains(QStringLiteral("resumed from suspend")));

    QDBusConnection::disconnectFromBus(QStringLiteral("runner-test-logind"));
    QDBusConnection::disconnectFromBus(QStringLiteral("runner-test-stranger"));
}

// Runs xdotool on the desktop's display, as a person's keyboard.
bool xdotool(Desktop& desktop, const QStringList& args, QString* out = nullptr) {
    QProcess tool;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), desktop.home.env().value(QStringLiteral("DISPLAY")));
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral("xdotool"), args);
    if (!tool.waitForFinished(10000) || tool.exitCode() != 0) return false;
    if (out) *out = QString::fromLocal8Bit(tool.readAllStandardOutput()).trimmed();
    return true;
}

// A first start as a person meets it: the window shows the new desk's ID
// (read through the accessibility tree, as a screen reader would), which is
// the ID the settings file now holds; typing another desk's ID and pressing
// Enter connects to it.
TEST(RunnerDesktop, AFreshDeskShowsItsIdAndConnectsToATypedIdFromTheKeyboard) {
    Desktop desktop(false);
    ASSERT_TRUE(desktop.ok());
    AccessibilityBus a11y(desktop.home.env().value(QStringLiteral("DISPLAY")),
                          desktop.sessionBus.address());
    ASSERT_TRUE(a11y.ok()) << a11y.error().toStdString();
    SignalServerProcess server;
    ASSERT_TRUE(server.ok()) << server.error();

    // The other desk: attended, so the request waits for its user.
    QTemporaryDir otherDir;
    DeskRunner::Options otherOptions;
    otherOptions.id = "555666777";
    otherOptions.name = "Other Desk";
    otherOptions.signalUrl = server.wsUrl();
    otherOptions.dir = otherDir.path().toStdString();
    DeskRunner other(otherOptions);
    ASSERT_GE(other.waitFor([](const auto& e) { return e.value("ev", "") == "ready"; }, 20000), 0)
        << other.dump();

    desktop.home.env().insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"),
                              QStringLiteral("1"));
    PelloryProcess pellory(
        desktop.home, {QStringLiteral("--signaling-url"), QString::fromStdString(server.wsUrl())});
    std::optional<AccessibilityBus::Node> shownId;
    ASSERT_TRUE(waitUntil(
        [&] {
            shownId = a11y.find(QStringLiteral("This desk's Pellory ID "));
            return shownId && !shownId->text.isEmpty();
        },
        30s))
        << pellory.log().toStdString();
    EXPECT_EQ(shownId->application, QStringLiteral("Pellory"));
    const QString stored = QSettingsPreferencesStore(desktop.home.preferencesPath())
                               .getString(keys::kDeviceId)
                               .value_or(QString());
    ASSERT_EQ(stored.size(), 9) << stored.toStdString();
    // Shown in groups of three, as the settings file holds it.
    EXPECT_EQ(shownId->text, formatDeviceId(stored));
    EXPECT_EQ(normalizeDeviceId(shownId->text), stored);
    ASSERT_TRUE(
        waitUntil([&] { return a11y.find(QStringLiteral("Signaling Ready")).has_value(); }, 20s))
        << pellory.log().toStdString();

    QString window;
    ASSERT_TRUE(xdotool(desktop, {"search", "--onlyvisible", "--name", "^Pellory$"}, &window));
    window = window.section(QLatin1Char('\n'), 0, 0);
    ASSERT_TRUE(xdotool(desktop, {"windowfocus", "--sync", window}));
    // The ID field of the connect card has the focus from the start.
    ASSERT_TRUE(xdotool(desktop, {"type", "--delay", "40", "555 666 777"}));
    ASSERT_TRUE(xdotool(desktop, {"key", "Return"}));

    std::optional<AccessibilityBus::Node> connecting;
    EXPECT_TRUE(waitUntil(
        [&] {
            connecting = a11y.find(QStringLiteral("Connecting to 555 666 777"));
            return connecting.has_value();
        },
        15s))
        << pellory.log().toStdString();
    EXPECT_GE(other.waitFor(
                  [&](const auto& e) {
                      return e.value("ev", "") == "request" &&
                             e.value("from", "") == stored.toStdString();
                  },
                  15000),
              0)
        << other.dump();
}

// Quitting while connected ends the session first: the host is told at once
// and goes back to idle, instead of capturing on until its link gives up.
TEST(RunnerDesktop, QuittingMidSessionEndsItAndTheHostIsIdleWithinSeconds) {
    Desktop desktop(false);
    ASSERT_TRUE(desktop.ok());
    SignalServerProcess server;
    ASSERT_TRUE(server.ok()) << server.error();

    // The host: attended, on the same display (it captures it).
    QTemporaryDir hostDir;
    DeskRunner::Options hostOptions;
    hostOptions.id = "444555666";
    hostOptions.name = "Host Desk";
    hostOptions.signalUrl = server.wsUrl();
    hostOptions.dir = hostDir.path().toStdString();
    hostOptions.display = desktop.home.env().value(QStringLiteral("DISPLAY")).toStdString();
    DeskRunner host(hostOptions);
    ASSERT_GE(host.waitFor([](const auto& e) { return e.value("ev", "") == "ready"; }, 20000), 0)
        << host.dump();

    AccessibilityBus a11y(desktop.home.env().value(QStringLiteral("DISPLAY")),
                          desktop.sessionBus.address());
    ASSERT_TRUE(a11y.ok()) << a11y.error().toStdString();
    desktop.home.env().insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"),
                              QStringLiteral("1"));
    PelloryProcess pellory(
        desktop.home, {QStringLiteral("--signaling-url"), QString::fromStdString(server.wsUrl())});
    // Typing before the desk has registered would only show an error.
    ASSERT_TRUE(
        waitUntil([&] { return a11y.find(QStringLiteral("Signaling Ready")).has_value(); }, 30s))
        << pellory.log().toStdString();
    QString window;
    ASSERT_TRUE(xdotool(desktop, {"search", "--onlyvisible", "--name", "^Pellory$"}, &window));
    window = window.section(QLatin1Char('\n'), 0, 0);
    ASSERT_TRUE(xdotool(desktop, {"windowfocus", "--sync", window}));
    ASSERT_TRUE(xdotool(desktop, {"type", "--delay", "40", "444 555 666"}));
    ASSERT_TRUE(xdotool(desktop, {"key", "Return"}));
    ASSERT_GE(host.waitFor([](const auto& e) { return e.value("ev", "") == "request"; }, 20000), 0)
        << host.dump() << pellory.log().toStdString();
    host.send("accept");
    const auto connected = [](const auto& e) {
        return e.value("ev", "") == "state" && e.value("phase", "") == "connected";
    };
    const int up = host.waitFor(connected, 30000);
    ASSERT_GE(up, 0) << host.dump() << pellory.log().toStdString();

    ::kill(pid_t(pellory.pid()), SIGTERM);
    const auto idle = [](const auto& e) {
        return e.value("ev", "") == "state" && e.value("role", "") == "none";
    };
    // Well under any link time-out (the host would otherwise wait for its
    // link to fail, tens of seconds).
    EXPECT_GE(host.waitFor(idle, 6000, std::size_t(up)), 0) << host.dump();
    EXPECT_EQ(pellory.waitForExit(10000), 0) << pellory.log().toStdString();
}

}  // namespace
}  // namespace pellory::test
