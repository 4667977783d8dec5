// The real `pellory` program as the viewer, driven as a person drives it:
// xdotool and a file manager's drop on the viewer's own Xvfb display, the
// program connecting by the typed ID to a host desk on a second display.
// The host is the headless test desk with the real host agent plug-in
// injecting through XTEST; an X client on the host's display records what
// arrives there, and the host's Downloads folder receives the dropped file.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// After Qt: Xlib defines macros (Status, Bool) that break Qt headers.
#include <X11/keysym.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accessibility_tree.h"
#include "desk_runner.h"
#include "runner_env.h"
#include "signal_server_process.h"
#include "x_event_probe.h"
#include "x_file_drop.h"
#include "x_windows.h"
#include "xvfb_display.h"

namespace pellory::test {
namespace {

using namespace std::chrono_literals;
using remote_input::test::XEventProbe;
using Event = DeskRunner::Event;

constexpr const char* kHostId = "333444555";
constexpr const char* kHostIdTyped = "333 444 555";

// The host's screen is 4:3 and the viewer's window 16:9, so the picture is
// pillarboxed: bars left and right.
constexpr int kHostWidth = 1024;
constexpr int kHostHeight = 768;
// The host's screen colour, told apart from the viewer's black bars.
constexpr std::uint32_t kHostColour = 0x3080c0;

bool runOn(const std::string& display, const QString& program, const QStringList& args,
           QString* out = nullptr) {
    QProcess process;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    process.setProcessEnvironment(env);
    process.start(program, args);
    if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        return false;
    }
    if (out) *out = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    return true;
}

bool nearColour(std::uint32_t pixel, std::uint32_t colour, int tolerance = 24) {
    for (int shift : {0, 8, 16}) {
        const int a = int((pixel >> shift) & 0xff);
        const int b = int((colour >> shift) & 0xff);
        if (std::abs(a - b) > tolerance) return false;
    }
    return true;
}

// The picture's box in the viewer's window, worked out here from the two
// sizes alone: the largest box of the host's aspect that fits, centred.
struct Box {
    double x, y, width, height;
};
Box expectedBox(int windowWidth, int windowHeight) {
    const double scale =
        std::min(double(windowWidth) / kHostWidth, double(windowHeight) / kHostHeight);
    const double width = kHostWidth * scale;
    const double height = kHostHeight * scale;
    return {(windowWidth - width) / 2, (windowHeight - height) / 2, width, height};
}

class ViewerProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.error();
        ASSERT_TRUE(hostDisplay.ok()) << hostDisplay.error();
        ASSERT_TRUE(viewerDisplay.ok()) << viewerDisplay.error();
        ASSERT_TRUE(dirs.isValid());
        ASSERT_TRUE(viewerBus.ok());
        ASSERT_TRUE(runOn(hostDisplay.name(), QStringLiteral("xsetroot"),
                          {QStringLiteral("-solid"),
                           QStringLiteral("#%1").arg(kHostColour, 6, 16, QLatin1Char('0'))}));
        // The window that records what reaches the host: the whole screen,
        // with the keyboard focus.
        probe = std::make_unique<XEventProbe>(hostDisplay.name(), 0, 0, kHostWidth, kHostHeight);
        ASSERT_TRUE(probe->ok());

        // A German keyboard on the viewer's side: "ü" and "ß" have keys of
        // their own there, as for a person typing them. (Without them
        // xdotool remaps a spare key for each and restores it at once; a
        // program that reads the new keymap late then sees the restored one
        // and drops the character, which says nothing about the program.)
        ASSERT_TRUE(
            runOn(viewerDisplay.name(), QStringLiteral("setxkbmap"), {QStringLiteral("de")}));

        startHost();
        ASSERT_TRUE(host && host->running());
        startViewer();
        ASSERT_TRUE(viewer && viewer->running());
        connectFromTheKeyboard();
    }

    void startHost() {
        const QString dir = dirs.path() + QStringLiteral("/host");
        const QString config = dir + QStringLiteral("/config");
        for (const QString& d :
             {dir, config, dir + QStringLiteral("/tmp"), dir + QStringLiteral("/state")}) {
            QDir().mkpath(d);
        }
        // Qt takes the Downloads folder from the user's folder list.
        QFile dirsFile(config + QStringLiteral("/user-dirs.dirs"));
        ASSERT_TRUE(dirsFile.open(QIODevice::WriteOnly));
        dirsFile.write(QStringLiteral("XDG_DOWNLOAD_DIR=\"%1/Downloads\"\n").arg(dir).toUtf8());
        dirsFile.close();
        hostDownloads = dir + QStringLiteral("/Downloads/Pellory");

        DeskRunner::Options options;
        options.id = kHostId;
        options.name = "Host Desk";
        options.signalUrl = server.wsUrl();
        options.dir = dir.toStdString();
        options.hostAgent = true;
        options.display = hostDisplay.name();
        options.env = {{"XDG_CONFIG_HOME", config.toStdString()},
                       {"XDG_STATE_HOME", (dir + QStringLiteral("/state")).toStdString()},
                       {"TMPDIR", (dir + QStringLiteral("/tmp")).toStdString()}};
        host = std::make_unique<DeskRunner>(options);
        ASSERT_GE(host->waitFor([](const Event& e) { return e.value("ev", "") == "ready"; }, 30000),
                  0)
            << host->dump();
    }

    void startViewer() {
        auto& env = home.env();
        env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(viewerDisplay.name()));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), viewerBus.address());
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        a11y = std::make_unique<AccessibilityBus>(QString::fromStdString(viewerDisplay.name()),
                                                  viewerBus.address());
        ASSERT_TRUE(a11y->ok()) << a11y->error().toStdString();
        x = std::make_unique<XWindows>(viewerDisplay.name());
        ASSERT_TRUE(x->ok());
        viewer = std::make_unique<PelloryProcess>(
            home,
            QStringList{QStringLiteral("--signaling-url"), QString::fromStdString(server.wsUrl())});
    }

    // Types the host's ID into the dashboard and presses Enter; the host's
    // user accepts. Then waits until the viewer shows the host's picture in
    // its box.
    void connectFromTheKeyboard() {
        ASSERT_TRUE(waitUntil(
            [&] { return a11y->find(QStringLiteral("Signaling Ready")).has_value(); }, 60s))
            << viewer->log().toStdString();
        const auto window = x->mainWindow();
        ASSERT_TRUE(window);
        ASSERT_TRUE(xdotool({"windowfocus", "--sync", QString::number(window->id)}));
        // The ID field of the connect card has the focus from the start.
        ASSERT_TRUE(xdotool({"type", "--delay", "40", kHostIdTyped}));
        ASSERT_TRUE(xdotool({"key", "Return"}));
        ASSERT_GE(
            host->waitFor([](const Event& e) { return e.value("ev", "") == "request"; }, 30000), 0)
            << host->dump() << viewer->log().toStdString();
        host->send("accept");
        ASSERT_GE(host->waitForPhase("connected", 30000), 0) << host->dump();

        // The window as it is now (no window manager moves it).
        const auto shown = x->mainWindow();
        ASSERT_TRUE(shown);
        win = *shown;
        box = expectedBox(win.width, win.height);
        // A row below the bars: where the host's colour starts and ends on
        // it is where the viewer draws the picture. The picture is in its
        // box once its edges are where the sizes say.
        const int row = win.y + int(box.y + box.height * 0.8);
        std::optional<int> left, right;
        const bool inBox = waitUntil(
            [&] {
                const auto pixels = x->pixels(win.x, row, win.width, 1);
                left.reset();
                right.reset();
                for (int i = 0; i < int(pixels.size()); ++i) {
                    if (!nearColour(pixels[std::size_t(i)], kHostColour)) continue;
                    if (!left) left = i;
                    right = i;
                }
                return left && right && std::abs(*left - box.x) <= 2 &&
                       std::abs(*right + 1 - (box.x + box.width)) <= 2;
            },
            60s);
        ASSERT_TRUE(inBox) << "host picture seen from " << left.value_or(-1) << " to "
                           << right.value_or(-1) << " of the window's row; expected " << box.x
                           << " to " << box.x + box.width - 1 << "\n"
                           << viewer->log().toStdString() << host->dump();
    }

    bool xdotool(const QStringList& args) {
        return runOn(viewerDisplay.name(), QStringLiteral("xdotool"), args);
    }

    // The host pixel that a click at (vx, vy) of the viewer's window lands
    // on: the position's share of the box, spread over the host's first to
    // last pixel.
    std::pair<int, int> hostPixelFor(int vx, int vy) const {
        const double nx = (vx - box.x) / box.width;
        const double ny = (vy - box.y) / box.height;
        return {int(std::lround(nx * (kHostWidth - 1))), int(std::lround(ny * (kHostHeight - 1)))};
    }

    // Waits until a button event of `button` and `type` has reached the
    // host; every event before it came through the same ordered channel.
    std::optional<XEventProbe::Event> waitForButton(int type, unsigned int button,
                                                    std::size_t from = 0) {
        std::optional<XEventProbe::Event> found;
        waitUntil(
            [&] {
                const auto& events = probe->waitFor(0, 0ms);
                for (std::size_t i = from; i < events.size(); ++i) {
                    if (events[i].type == type && events[i].detail == button) {
                        found = events[i];
                        return true;
                    }
                }
                return false;
            },
            20s);
        return found;
    }

    SignalServerProcess server;
    XvfbDisplay hostDisplay{XvfbDisplay::Options{kHostWidth, kHostHeight, 24, {}}};
    XvfbDisplay viewerDisplay{XvfbDisplay::Options{1440, 900, 24, {}}};
    QTemporaryDir dirs;
    RunnerHome home;
    PrivateBus viewerBus;
    std::unique_ptr<XEventProbe> probe;
    std::unique_ptr<DeskRunner> host;
    std::unique_ptr<AccessibilityBus> a11y;
    std::unique_ptr<XWindows> x;
    std::unique_ptr<PelloryProcess> viewer;
    QString hostDownloads;
    XWindows::Info win;
    Box box{};
};

TEST_F(ViewerProgramTest, TypedTextShortcutClicksAndWheelReachTheHostAsAPersonMadeThem) {
    // Keys: text with characters the host's keymap lacks (its agent types
    // them by character), then Ctrl+A.
    probe->clear();
    ASSERT_TRUE(xdotool({"type", "--delay", "60", QStringLiteral("Hello, Grüße")}));
    ASSERT_TRUE(xdotool({"key", "ctrl+a"}));
    const std::u32string expected = U"Hello, Grüßea";
    waitUntil(
        [&] {
            probe->waitFor(0, 0ms);
            return probe->typedText() == expected;
        },
        30s);
    std::string typed;
    for (char32_t c : probe->typedText()) typed += c < 128 ? char(c) : '?';
    ASSERT_EQ(probe->typedText(), expected) << "typed: " << typed << "\n" << host->dump();
    {
        const auto& events = probe->waitFor(0, 0ms);
        Display* dpy = probe->display();
        std::vector<const XEventProbe::Event*> presses;
        for (const auto& e : events) {
            if (e.type == KeyPress && e.keysym != XK_Shift_L && e.keysym != XK_Shift_R &&
                e.keysym != XK_Control_L && e.keysym != XK_Control_R) {
                presses.push_back(&e);
            }
        }
        ASSERT_EQ(presses.size(), expected.size());
        // Only the last letter came with Ctrl held, and it is an "a".
        for (std::size_t i = 0; i + 1 < presses.size(); ++i) {
            EXPECT_EQ(presses[i]->state & ControlMask, 0u) << "character " << i;
        }
        EXPECT_EQ(presses.back()->keysym, KeySym(XK_a));
        EXPECT_EQ(presses.back()->state & ControlMask, unsigned(ControlMask));
        // Every key goes up again (the last releases may still be on their way).
        for (KeySym held : {XK_Control_L, XK_Shift_L, XK_a, XK_H}) {
            const KeyCode code = XKeysymToKeycode(dpy, held);
            EXPECT_TRUE(waitUntil([&] { return !probe->keyDown(code); }, 20s))
                << XKeysymToString(held) << " stays down";
        }
    }

    // Clicks: one on the bar left of the picture is not sent; two on the
    // picture land where the letterbox mapping puts them.
    probe->clear();
    struct Click {
        int vx, vy;  // in the viewer's window
    };
    const Click onBar{int(box.x / 2), int(box.y + box.height * 0.6)};
    const Click clicks[] = {{int(box.x + box.width * 0.2), int(box.y + box.height * 0.7)},
                            {int(box.x + box.width * 0.85), int(box.y + box.height * 0.9)}};
    ASSERT_TRUE(xdotool({"mousemove", "--sync", QString::number(win.x + onBar.vx),
                         QString::number(win.y + onBar.vy), "click", "1"}));
    std::size_t from = 0;
    for (const Click& c : clicks) {
        ASSERT_TRUE(xdotool({"mousemove", "--sync", QString::number(win.x + c.vx),
                             QString::number(win.y + c.vy), "click", "1"}));
        const auto release = waitForButton(ButtonRelease, 1, from);
        ASSERT_TRUE(release) << "no click reached the host\n" << host->dump();
        const auto& events = probe->waitFor(0, 0ms);
        // The press that belongs to this release.
        std::optional<XEventProbe::Event> press;
        for (std::size_t i = from; i < events.size(); ++i) {
            if (events[i].type == ButtonPress && events[i].detail == 1) {
                EXPECT_FALSE(press) << "a second press: the click on the bar was sent";
                press = events[i];
            }
        }
        ASSERT_TRUE(press);
        const auto [hx, hy] = hostPixelFor(c.vx, c.vy);
        EXPECT_NEAR(press->x, hx, 2) << "viewer " << c.vx << "," << c.vy;
        EXPECT_NEAR(press->y, hy, 2) << "viewer " << c.vx << "," << c.vy;
        EXPECT_NEAR(release->x, hx, 2);
        EXPECT_NEAR(release->y, hy, 2);
        from = events.size();
    }

    // One notch of the wheel each way is one notch on the host. A right
    // click after them marks the end: the buttons and the wheel travel on
    // one ordered channel, so nothing of the wheel can come after it.
    probe->clear();
    ASSERT_TRUE(xdotool({"click", "4"}));
    ASSERT_TRUE(xdotool({"click", "5"}));
    ASSERT_TRUE(xdotool({"click", "3"}));
    ASSERT_TRUE(waitForButton(ButtonRelease, 3)) << host->dump();
    std::vector<std::pair<int, unsigned int>> wheel;
    for (const auto& e : probe->waitFor(0, 0ms)) {
        if (e.detail >= 4 && e.detail <= 7) wheel.emplace_back(e.type, e.detail);
    }
    const std::vector<std::pair<int, unsigned int>> oneNotchEach = {
        {ButtonPress, 4}, {ButtonRelease, 4}, {ButtonPress, 5}, {ButtonRelease, 5}};
    EXPECT_EQ(wheel, oneNotchEach);
}

TEST_F(ViewerProgramTest, AFileDroppedOnTheViewerArrivesInTheHostsDownloadsByteIdentical) {
    const QString outbox = dirs.path() + QStringLiteral("/viewer files");
    QDir().mkpath(outbox);
    const QString path = outbox + QStringLiteral("/Reise Grüße.bin");
    QByteArray bytes(700 * 1024 + 17, Qt::Uninitialized);
    QRandomGenerator generator(20261217);
    for (char& b : bytes) b = char(generator.bounded(256));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    const auto from = host->events.size();
    const std::string failure = dropFiles(viewerDisplay.name(), win.id, win.x + win.width / 2,
                                          win.y + win.height / 2, {path.toStdString()}, 20s);
    ASSERT_EQ(failure, "") << viewer->log().toStdString();

    // The host's user takes the offer.
    const int offer =
        host->waitFor([](const Event& e) { return e.value("ev", "") == "offer"; }, 30000, from);
    ASSERT_GE(offer, 0) << host->dump() << viewer->log().toStdString();
    EXPECT_EQ(host->events[std::size_t(offer)].value("name", ""), "Reise Grüße.bin");
    EXPECT_EQ(host->events[std::size_t(offer)].value("size", qint64(-1)), bytes.size());
    host->send("accept-file");
    const int ended = host->waitFor(
        [](const Event& e) {
            return e.value("ev", "") == "transfer" && e.value("direction", "") == "receiving" &&
                   e.value("status", "") != "active";
        },
        60000, from);
    ASSERT_GE(ended, 0) << host->dump();
    const Event done = host->events[std::size_t(ended)];
    ASSERT_EQ(done.value("status", ""), "completed") << done.dump();
    const QString saved = QString::fromStdString(done.value("savedPath", ""));
    EXPECT_EQ(saved, hostDownloads + QStringLiteral("/Reise Grüße.bin"));
    QFile received(saved);
    ASSERT_TRUE(received.open(QIODevice::ReadOnly)) << saved.toStdString();
    EXPECT_TRUE(received.readAll() == bytes) << "the received file differs";
}

}  // namespace
}  // namespace pellory::test
