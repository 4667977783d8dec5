// A client desk controlling a host desk: two processes, the real signaling
// server on loopback, real webrtcbin peers with the link layer, the host on
// a private Xvfb display split into two RandR monitors with the real host
// agent plug-in injecting into it. An X client on the host display records
// what arrives. The host desk runs Qt's xcb platform on that display, so its
// clipboard is the display's X clipboard, as on a real desktop.
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// After Qt: Xlib defines macros (Status, Bool) that break Qt headers.
#include <X11/keysym.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desk_runner.h"
#include "services/wire/input_protocol.h"
#include "signal_server_process.h"
#include "x_event_probe.h"
#include "xvfb_display.h"

namespace pellory::test {
namespace {

using namespace std::chrono_literals;
using remote_input::test::XEventProbe;
using Event = DeskRunner::Event;

constexpr const char* kHostId = "222222222";
constexpr const char* kClientId = "111111111";
constexpr const char* kPassword = "hands on the host";

// The host display: 1920x1080 as two monitors side by side.
constexpr int kMonitorWidth = 960;
constexpr int kHeight = 1080;

// What a normalized position on monitor `index` lands on (the host agent
// maps 0..1 onto the monitor's first to last pixel, rounding).
std::pair<int, int> pixelOf(int index, double x, double y) {
    return {index * kMonitorWidth + int(std::lround(x * (kMonitorWidth - 1))),
            int(std::lround(y * (kHeight - 1)))};
}
// The normalized position that lands on pixel (px, py) of monitor `index`.
std::pair<double, double> positionOf(int index, int px, int py) {
    return {double(px - index * kMonitorWidth) / (kMonitorWidth - 1), double(py) / (kHeight - 1)};
}

std::string keyEvent(const std::string& key, std::int64_t hid, bool down, const std::string& ch = {},
                     bool shift = false, bool ctrl = false) {
    KeyEventArgs args;
    args.key = key;
    args.code = hid;
    if (!ch.empty()) args.character = ch;
    args.down = down;
    args.shift = shift;
    args.ctrl = ctrl;
    return InputProtocol::encodeKeyEvent(args);
}

bool runCommand(const std::string& display, const QString& program, const QStringList& args) {
    QProcess process;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(display));
    process.setProcessEnvironment(env);
    process.start(program, args);
    return process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

class TwoDeskInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.error();
        ASSERT_TRUE(display.ok()) << display.error();
        ASSERT_TRUE(dirs.isValid());
        // Two monitors: M1 on the screen's output, M2 beside it without one.
        ASSERT_TRUE(runCommand(display.name(), "xrandr",
                               {"--setmonitor", "M1", "960/254x1080/286+0+0", "screen"}));
        ASSERT_TRUE(runCommand(display.name(), "xrandr",
                               {"--setmonitor", "M2", "960/254x1080/286+960+0", "none"}));
        ASSERT_TRUE(runCommand(display.name(), "xsetroot", {"-solid", "#204060"}));

        host = startDesk(kHostId, "Host Desk", true);
        client = startDesk(kClientId, "Client Desk", false);
        ASSERT_TRUE(host && client);
        client->send(std::string("connect ") + kHostId + " " + kPassword);
        ASSERT_GE(client->waitForPhase("connected", 30000), 0) << client->dump();
        ASSERT_GE(host->waitForPhase("connected", 10000), 0) << host->dump();
        // The host's monitor list arrives once the control channel is open.
        ASSERT_GE(client->waitFor(
                      [](const Event& e) {
                          return e.value("ev", "") == "monitors" && e["list"].size() == 2;
                      },
                      20000),
                  0)
            << client->dump();
    }

    std::unique_ptr<DeskRunner> startDesk(const std::string& id, const std::string& name,
                                          bool isHost) {
        const std::string dir = dirs.path().toStdString() + "/" + id;
        QDir().mkpath(QString::fromStdString(dir + "/state"));
        DeskRunner::Options options;
        options.id = id;
        options.name = name;
        options.signalUrl = server.wsUrl();
        options.dir = dir;
        if (isHost) {
            options.unattended = kPassword;
            options.hostAgent = true;
            options.display = display.name();
            options.qpa = "xcb";
            // The host agent keeps its restore notes here, not in the user's.
            options.env = {{"XDG_STATE_HOME", dir + "/state"}};
        }
        auto desk = std::make_unique<DeskRunner>(options);
        EXPECT_GE(desk->waitFor([](const Event& e) { return e.value("ev", "") == "ready"; }, 20000), 0)
            << name << " did not register\n"
            << desk->dump();
        return desk;
    }

    // Sends one command that reports "sent"; a message offered while its
    // channel is not yet open is lost, not queued, so it is offered again
    // until a channel takes it.
    void sendUntilTaken(const std::string& command) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            const auto from = client->events.size();
            client->send(command);
            const int at = client->waitFor([](const Event& e) { return e.value("ev", "") == "sent"; },
                                           10000, from);
            ASSERT_GE(at, 0) << "no answer to " << command << "\n" << client->dump();
            if (client->events[std::size_t(at)].value("ok", false)) return;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "no channel took " << command << "\n"
                << client->dump();
            std::this_thread::sleep_for(100ms);
        }
    }

    // Moves to one point through "pel-input" and waits for the host's
    // pointer to get there.
    void moveAndExpect(int monitor, double x, double y, std::pair<int, int> expected) {
        const auto from = client->events.size();
        client->send("mouse-path " + std::to_string(monitor) + " 0 " + std::to_string(x) + "," +
                     std::to_string(y));
        ASSERT_GE(client->waitFor([](const Event& e) { return e.value("ev", "") == "mouse-path"; },
                                  10000, from),
                  0);
        EXPECT_TRUE(probe->waitForPointer(expected.first, expected.second, 15s))
            << x << "," << y << " on monitor " << monitor << " should land on " << expected.first
            << "," << expected.second;
    }

    void makeProbe(int x, int y, int width, int height) {
        probe = std::make_unique<XEventProbe>(display.name(), x, y, width, height);
        ASSERT_TRUE(probe->ok());
    }

    SignalServerProcess server;
    XvfbDisplay display{XvfbDisplay::Options{1920, 1080, 24, {"+extension", "RANDR"}}};
    QTemporaryDir dirs;
    std::unique_ptr<DeskRunner> host;
    std::unique_ptr<DeskRunner> client;
    std::unique_ptr<XEventProbe> probe;
};

TEST_F(TwoDeskInputTest, KeysShortcutsAndTypedTextReachTheHostExactlyAndInOrder) {
    makeProbe(0, 0, 1920, 1080);
    const std::string text = "Grüße, Ελλάδα ✓";
    const std::vector<std::string> messages = {
        // A plain key: typed as its character.
        keyEvent("a", 0x070004, true, "a"), keyEvent("a", 0x070004, false, "a"),
        // A shortcut whose modifiers come with the key: Ctrl+Shift+K.
        keyEvent("k", 0x07000E, true, "K", true, true), keyEvent("k", 0x07000E, false, "K", true, true),
        // A shortcut with the modifier held by its own key: Ctrl down, C, Ctrl up.
        keyEvent("controlleft", 0x0700E0, true), keyEvent("c", 0x070006, true, "c", false, true),
        keyEvent("c", 0x070006, false, "c", false, true), keyEvent("controlleft", 0x0700E0, false),
        keyEvent("enter", 0x070028, true), keyEvent("enter", 0x070028, false),
        InputProtocol::encodeTypeText(text)};
    for (const auto& message : messages) sendUntilTaken("events " + message);

    // Every character, the shortcut letters and the Return, in order.
    const std::u32string expected = U"aKc\nGrüße, Ελλάδα ✓";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (probe->typedText() != expected && std::chrono::steady_clock::now() < deadline) {
        probe->waitFor(probe->waitFor(0).size() + 1, 500ms);
    }
    std::string typed;
    for (char32_t c : probe->typedText()) typed += c < 128 ? char(c) : '?';
    ASSERT_EQ(probe->typedText(), expected) << "typed: " << typed;

    // The modifiers held at each shortcut letter, and none left held.
    const auto& events = probe->waitFor(0);
    auto pressOf = [&](KeySym keysym) -> const XEventProbe::Event* {
        for (const auto& e : events) {
            if (e.type == KeyPress && e.keysym == keysym) return &e;
        }
        return nullptr;
    };
    const auto* a = pressOf(XK_a);
    const auto* k = pressOf(XK_K);
    const auto* c = pressOf(XK_c);
    ASSERT_TRUE(a && k && c);
    EXPECT_EQ(a->state & (ControlMask | ShiftMask), 0u);
    EXPECT_EQ(k->state & (ControlMask | ShiftMask), unsigned(ControlMask | ShiftMask));
    EXPECT_EQ(c->state & (ControlMask | ShiftMask), unsigned(ControlMask));
    Display* dpy = probe->display();
    for (KeySym held : {XK_Control_L, XK_Shift_L, XK_k, XK_c, XK_Return}) {
        EXPECT_FALSE(probe->keyDown(XKeysymToKeycode(dpy, held))) << XKeysymToString(held);
    }
}

TEST_F(TwoDeskInputTest, MousePathLandsOnTheChosenMonitor) {
    // The client picks the second monitor; the host captures it.
    const auto from = host->events.size();
    client->send("monitor 1");
    ASSERT_GE(host->waitFor(
                  [](const Event& e) {
                      return e.value("ev", "") == "monitors" && e.value("active", -1) == 1 &&
                             e["list"].size() == 2;
                  },
                  20000, from),
              0)
        << host->dump();
    makeProbe(kMonitorWidth, 0, kMonitorWidth, kHeight);

    // Single points, corners included, on the monitor each names.
    struct Point {
        int monitor;
        int px, py;
    };
    for (const Point& p : {Point{1, 1000, 100}, Point{1, 1919, 1079}, Point{1, 960, 0},
                           Point{0, 240, 540}, Point{1, 1200, 540}}) {
        const auto [x, y] = positionOf(p.monitor, p.px, p.py);
        moveAndExpect(p.monitor, x, y, {p.px, p.py});
    }
    // Without "d" the host's active monitor (the second one); coordinates
    // outside 0..1 stay on that monitor's edge.
    sendUntilTaken(R"(input {"t":"mm","x":0.25,"y":0.5})");
    EXPECT_TRUE(probe->waitForPointer(pixelOf(1, 0.25, 0.5).first, pixelOf(1, 0.25, 0.5).second, 15s));
    sendUntilTaken(R"(input {"t":"mm","x":1.7,"y":-0.2,"d":1})");
    EXPECT_TRUE(probe->waitForPointer(1919, 0, 15s));

    // A path of 60 points sent at once: the host ends on the last point and
    // the pointer only ever visits points of the path, in their order
    // (moves that arrive while one is injected are coalesced to the newest).
    std::vector<std::pair<int, int>> path;
    std::string command = "mouse-path 1 0";
    for (int i = 0; i < 60; ++i) {
        const int px = 980 + i * 15;
        const int py = 60 + (i * 37) % 1000;
        path.emplace_back(px, py);
        const auto [x, y] = positionOf(1, px, py);
        command += " " + std::to_string(x) + "," + std::to_string(y);
    }
    probe->clear();
    client->send(command);
    ASSERT_TRUE(probe->waitForPointer(path.back().first, path.back().second, 15s));
    const auto motions = probe->motions();
    ASSERT_FALSE(motions.empty());
    std::size_t at = 0;
    for (const auto& m : motions) {
        while (at < path.size() && path[at] != std::make_pair(m.x, m.y)) ++at;
        ASSERT_LT(at, path.size()) << "the pointer visited " << m.x << "," << m.y
                                   << ", not a later point of the path";
    }

    // A drag: the press and the release land where their messages say.
    probe->clear();
    const auto [x1, y1] = positionOf(1, 1100, 300);
    const auto [x2, y2] = positionOf(1, 1700, 800);
    sendUntilTaken("events " + InputProtocol::encodeMouseDown(0, 1, x1, y1));
    sendUntilTaken("input " + InputProtocol::encodeMouseMove(1, 1 << 20, (x1 + x2) / 2, (y1 + y2) / 2));
    sendUntilTaken("events " + InputProtocol::encodeMouseUp(0, 1, x2, y2));
    const auto& buttons = probe->waitFor(2, 15s);
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0].type, ButtonPress);
    EXPECT_EQ(buttons[0].detail, 1u);
    EXPECT_EQ(std::make_pair(buttons[0].x, buttons[0].y), std::make_pair(1100, 300));
    EXPECT_EQ(buttons[1].type, ButtonRelease);
    EXPECT_EQ(std::make_pair(buttons[1].x, buttons[1].y), std::make_pair(1700, 800));
}

TEST_F(TwoDeskInputTest, ClipboardTextReachesTheHostsXClipboard) {
    makeProbe(0, 0, 100, 100);
    // What any X application on the host pastes: asked of the selection's
    // owner (the host desk) until it is the text sent.
    auto hostClipboardBecomes = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        std::optional<std::string> seen;
        while (std::chrono::steady_clock::now() < deadline) {
            seen = probe->clipboardText(2s);
            if (seen == text) return true;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "host clipboard: " << seen.value_or("(none)");
        return false;
    };
    for (const std::string text : {"Grüße, Ελλάδα ✓\nsecond line", "and then another"}) {
        client->send("clipboard-set " + nlohmann::json(text).dump());
        sendUntilTaken("clipboard-sync");
        EXPECT_TRUE(hostClipboardBecomes(text));
    }
}

}  // namespace
}  // namespace pellory::test
