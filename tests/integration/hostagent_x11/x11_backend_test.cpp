/*
 * Exercises the host services' X11 backends against one private Xvfb server: input injection is
 * checked through an XEventProbe window, resolution switching through the restore file under
 * XDG_STATE_HOME, and cursor hiding through pixels in Xvfb's framebuffer file. The suite fixture
 * starts the server and exports DISPLAY and XDG_STATE_HOME before any test, so the HostServices
 * built in each SetUp connect to it and keep their state files in the temporary directory. Each
 * test gets fresh services and a fresh probe, and TearDown undoes input, cursor and mode so no
 * test leaves the server changed for the next.
 */
#include <gtest/gtest.h>

// Qt before Xlib: Xlib defines macros (Status, Bool) that break Qt headers.
#include <QTemporaryDir>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "embedding/embedding_host.h"
#include "host_agent_plugin.h"
#include "host_services.h"
#include "x_event_probe.h"
#include "xvfb_display.h"

namespace remote_input {
namespace {

using namespace std::chrono_literals;

// One Xvfb for the whole suite: 1920x1080 split into two RandR monitors
// (M1 on output "screen", M2 without output), two extra modes to switch to,
// the classic root pattern and a software cursor that shows in the
// framebuffer file.
class X11Backend : public ::testing::Test {
protected:
    // If the server does not start, this returns with setupError empty and SetUp skips every test;
    // DISPLAY must be set before the xrandr commands, which connect through it.
    static void SetUpTestSuite() {
        fbDir = new QTemporaryDir();
        stateDir = new QTemporaryDir();
        pellory::test::XvfbDisplay::Options options;
        options.width = 1920;
        options.height = 1080;
        options.extraArgs = {"-retro", "-fbdir", fbDir->path().toStdString(), "+extension",
                             "RANDR"};
        xvfb = new pellory::test::XvfbDisplay(options);
        if (!xvfb->ok()) return;
        setenv("DISPLAY", xvfb->name().c_str(), 1);
        setenv("XDG_STATE_HOME", stateDir->path().toUtf8().constData(), 1);
        // The two added modes are attached to output "screen" so that setDisplayResolution has
        // 1280x720 and 1024x768 to switch to.
        const char* commands[] = {
            "xrandr --setmonitor M1 960/254x1080/286+0+0 screen",
            "xrandr --setmonitor M2 960/254x1080/286+960+0 none",
            "xrandr --newmode 1280x720_60 74.50 1280 1344 1472 1664 720 723 728 748 -hsync +vsync",
            "xrandr --addmode screen 1280x720_60",
            "xrandr --newmode 1024x768_60 63.50 1024 1072 1176 1328 768 771 775 798 -hsync +vsync",
            "xrandr --addmode screen 1024x768_60",
        };
        // A failing command does not stop the rest; setupError keeps the last failure, and every
        // test then fails on it in SetUp.
        for (const char* c : commands) {
            if (std::system(c) != 0) setupError = std::string("failed: ") + c;
        }
    }
    static void TearDownTestSuite() {
        delete xvfb;
        delete fbDir;
        delete stateDir;
    }

    void SetUp() override {
        // This runs before services is created, so TearDown must check services for null.
        if (!xvfb->ok()) GTEST_SKIP() << "Xvfb unavailable: " << xvfb->error();
        ASSERT_TRUE(setupError.empty()) << setupError;
        services = std::make_unique<HostServices>(makePlatformBackends());
        // The probe window covers monitor M2 (x 960 to 1919, full height), so clicks aimed at
        // display 1 land inside it and it holds the keyboard focus.
        probe = std::make_unique<test::XEventProbe>(xvfb->name(), 960, 0, 960, 1080);
        ASSERT_TRUE(probe->ok());
    }

    // Runs even after a failed assertion, so held keys, a hidden cursor or a switched mode never
    // carry over to the next test.
    void TearDown() override {
        if (services) {
            services->input().releaseAll();
            services->cursor().setCursorVisible(true);
            services->display().restoreDisplayResolution();
        }
    }

    // The display backend's record of the mode to restore; tests read it to check what was saved
    // and that restoring deletes it.
    static std::filesystem::path restoreFile() {
        return std::filesystem::path(stateDir->path().toStdString()) / "Pellory" /
               "display_restore.json";
    }

    // Opens a new connection each time because Xlib's DisplayWidth and DisplayHeight report the
    // screen size sent when a connection opens, not later RandR changes.
    std::pair<int, int> screenSize() const {
        Display* d = XOpenDisplay(xvfb->name().c_str());
        std::pair<int, int> size{DisplayWidth(d, 0), DisplayHeight(d, 0)};
        XCloseDisplay(d);
        return size;
    }

    KeyCode keycode(KeySym ks) const { return XKeysymToKeycode(probe->display(), ks); }

    static inline pellory::test::XvfbDisplay* xvfb = nullptr;
    static inline QTemporaryDir* fbDir = nullptr;
    static inline QTemporaryDir* stateDir = nullptr;
    static inline std::string setupError;
    std::unique_ptr<HostServices> services;
    std::unique_ptr<test::XEventProbe> probe;
};

// refresh(true) rereads RandR before the snapshot; M2's right edge is 1920, one past its last
// pixel.
TEST_F(X11Backend, MonitorsComeFromRandr) {
    MonitorCache& cache = services->input().monitors();
    cache.refresh(true);
    const MonitorSnapshot& s = cache.snapshot();
    ASSERT_EQ(s.monitors.size(), 2u);
    EXPECT_EQ(s.monitors[0].deviceName, u"screen");
    EXPECT_EQ(s.monitors[1].rect.left, 960);
    EXPECT_EQ(s.monitors[1].rect.right, 1920);
    EXPECT_EQ(s.virtualWidth, 1920);
}

// Display 1 is M2 and display 0 is M1; coordinates scale by width-1 and height-1 and round: {0.25,
// 0.5, 5} gives 0.25*1919 = 479.75, so 480, and 0.5*1079 = 539.5, so 540.
TEST_F(X11Backend, NormalizedPositionLandsOnThePixelOfMonitor1) {
    struct Case {
        double x, y;
        int display;
        int px, py;
    };
    const Case cases[] = {
        {0.5, 0.5, 1, 1440, 540},  // 960 + 0.5*959 = 1439.5, 0.5*1079 = 539.5
        {0.0, 0.0, 1, 960, 0},    {1.0, 1.0, 1, 1919, 1079}, {1.0, 0.0, 0, 959, 0},
        {0.25, 0.5, 5, 480, 540},  // no monitor 5: the primary screen (1920 wide)
    };
    // Injection runs on the services' own connection, so the position is polled until the server
    // reports it rather than read once.
    for (const Case& c : cases) {
        services->input().mouseMove(c.x, c.y, c.display);
        EXPECT_TRUE(probe->waitForPointer(c.px, c.py)) << c.x << "," << c.y << " on " << c.display;
    }
}

// Button 0 becomes X button 1, 1 becomes 3 and 2 becomes 2; each scroll notch is a press and a
// release of buttons 4 (up), 5 (down) or 6 (left), giving 12 events in all.
TEST_F(X11Backend, ButtonsAndWheelReachTheClient) {
    InputInjector& in = services->input();
    in.mouseButton(0, true, 0.5, 0.5, 1);
    in.mouseButton(0, false, 0.5, 0.5, 1);
    in.mouseButton(1, true, 0.25, 0.25, 1);
    in.mouseButton(1, false, 0.25, 0.25, 1);
    in.mouseButton(2, true, 0.25, 0.25, 1);
    in.mouseButton(2, false, 0.25, 0.25, 1);
    in.mouseScroll(0, 40);   // one notch up
    in.mouseScroll(0, -40);  // one notch down
    in.mouseScroll(40, 0);   // horizontal: -dx, one notch left
    const auto& ev = probe->waitFor(12);
    ASSERT_EQ(ev.size(), 12u);
    const unsigned int buttons[] = {1, 1, 3, 3, 2, 2, 4, 4, 5, 5, 6, 6};
    for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(ev[i].type, i % 2 == 0 ? ButtonPress : ButtonRelease) << i;
        EXPECT_EQ(ev[i].detail, buttons[i]) << i;
    }
    // The first press carries the root position of 0.5, 0.5 on M2, so a button event moves the
    // pointer before pressing.
    EXPECT_EQ(ev[0].x, 1440);
    EXPECT_EQ(ev[0].y, 540);
}

TEST_F(X11Backend, KeysReachTheClientByHidAndByName) {
    InputInjector& in = services->input();
    // "a" with Ctrl: pressed (not typed), bracketed by a temporary Control.
    in.keyEvent("a", true, 0x070004, "a", false, true, false, false);
    // Control brackets only the press: ev[2] shows Control released before ev[3], the release of
    // a.
    in.keyEvent("a", false, 0x070004, "a", false, true, false, false);
    // No HID code and no text: the key is found from the name "ArrowUp" alone.
    in.keyEvent("ArrowUp", true, 0, "", false, false, false, false);
    in.keyEvent("ArrowUp", false, 0, "", false, false, false, false);
    const auto& ev = probe->waitFor(6);
    ASSERT_EQ(ev.size(), 6u);
    EXPECT_EQ(ev[0].keysym, static_cast<KeySym>(XK_Control_L));
    EXPECT_EQ(ev[1].type, KeyPress);
    EXPECT_EQ(ev[1].keysym, static_cast<KeySym>(XK_a));
    EXPECT_EQ(ev[2].type, KeyRelease);
    EXPECT_EQ(ev[2].keysym, static_cast<KeySym>(XK_Control_L));
    EXPECT_EQ(ev[3].type, KeyRelease);
    EXPECT_EQ(ev[3].keysym, static_cast<KeySym>(XK_a));
    EXPECT_EQ(ev[4].keysym, static_cast<KeySym>(XK_Up));
    EXPECT_EQ(ev[5].type, KeyRelease);
}

// The eight characters each give a press and a release, hence 16 events; the probe translates each
// press with the keymap of that moment, so characters absent from the default keymap still compare
// equal.
TEST_F(X11Backend, TypedTextArrivesIntact) {
    services->input().typeText("aZ é€漢\n!");
    const auto& ev = probe->waitFor(16);
    (void)ev;
    EXPECT_EQ(probe->typedText(), U"aZ é€漢\n!");
    // A typable key press goes out as its character too.
    probe->clear();
    services->input().keyEvent("KeyQ", true, 0x070014, "Ω", false, false, false, false);
    services->input().keyEvent("KeyQ", false, 0x070014, "Ω", false, false, false, false);
    probe->waitFor(2);
    EXPECT_EQ(probe->typedText(), U"Ω");
    // After the release of KeyQ the injector holds no key.
    EXPECT_TRUE(services->input().pressedKeys().empty());
}

// The first wait covers Shift, Control, a, the Control release and the button press (5);
// releaseAll adds the releases of a, Shift and the button, making 8.
TEST_F(X11Backend, ReleaseAllLetsGoOfHeldKeysAndButtons) {
    InputInjector& in = services->input();
    in.keyEvent("shift", true, 0, "", false, false, false, false);
    in.keyEvent("a", true, 0x070004, "a", false, true, false, false);
    in.mouseButton(0, true, 0.5, 0.5, 1);
    probe->waitFor(5);
    // keyDown asks the server's keymap, not the recorded events, so it sees the state releaseAll
    // must clear.
    EXPECT_TRUE(probe->keyDown(keycode(XK_Shift_L)));
    EXPECT_TRUE(probe->keyDown(keycode(XK_a)));
    int x, y;
    unsigned int mask;
    probe->pointer(x, y, mask);
    EXPECT_TRUE(mask & Button1Mask);

    in.releaseAll();
    probe->waitFor(8);
    EXPECT_FALSE(probe->keyDown(keycode(XK_Shift_L)));
    EXPECT_FALSE(probe->keyDown(keycode(XK_a)));
    probe->pointer(x, y, mask);
    EXPECT_FALSE(mask & Button1Mask);
    EXPECT_TRUE(in.pressedKeys().empty());
    EXPECT_TRUE(in.pressedButtons().empty());
}

// The restore file holds the mode from before the first switch, and restoring returns to it and
// deletes the file.
TEST_F(X11Backend, ResolutionSwitchAndRestore) {
    ASSERT_EQ(screenSize(), std::make_pair(1920, 1080));
    EXPECT_TRUE(services->display().setDisplayResolution(0, 1280, 720));
    EXPECT_EQ(screenSize(), std::make_pair(1280, 720));
    {
        std::ifstream in(restoreFile());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // The exact text is compared, including bpp 32 and freq 0.
        EXPECT_EQ(text, R"([{"device":"screen","width":1920,"height":1080,"bpp":32,"freq":0}])");
    }
    // A second change keeps the mode from before the first.
    EXPECT_TRUE(services->display().setDisplayResolution(0, 1024, 768));
    EXPECT_EQ(screenSize(), std::make_pair(1024, 768));
    services->display().restoreDisplayResolution();
    EXPECT_EQ(screenSize(), std::make_pair(1920, 1080));
    EXPECT_FALSE(std::filesystem::exists(restoreFile()));
    // Bigger than the server can go: refused, nothing saved.
    EXPECT_FALSE(services->display().setDisplayResolution(0, 639, 480));
    EXPECT_FALSE(std::filesystem::exists(restoreFile()));
}

// The framebuffer file Xvfb keeps (-fbdir): an XWD header, then the
// pixels. Only the rows asked for are read.
class Framebuffer {
public:
    // Reads the 100-byte XWD header as 25 big-endian 32-bit fields: header size (0), bits per
    // pixel (11), bytes per line (12) and colour entry count (19). If the header cannot be read,
    // offset_ stays 0 and bpp_ 4.
    explicit Framebuffer(const std::string& path) : in_(path, std::ios::binary) {
        unsigned char header[100];
        if (!in_.read(reinterpret_cast<char*>(header), sizeof header)) return;
        auto field = [&header](int i) {
            const unsigned char* p = header + 4 * i;
            return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                   (std::uint32_t(p[2]) << 8) | p[3];
        };
        // Pixels start after the header and the 12-byte colour entries: a 100-byte header with 2
        // entries puts them at byte 124.
        offset_ = field(0) + field(19) * 12;  // header, then the colour entries
        bpp_ = field(11) / 8;
        bytesPerLine_ = field(12);
    }
    // The pixels of a square, as bytes.
    std::string square(int x, int y, int size) {
        std::string out;
        std::string row(static_cast<std::size_t>(size) * bpp_, '\0');
        for (int r = 0; r < size; ++r) {
            // Row r of the square starts at offset_ + (y + r) * bytesPerLine_ + x * bpp_; at x =
            // 84 with 4-byte pixels that is 336 bytes into the row.
            std::size_t at = offset_ + static_cast<std::size_t>(y + r) * bytesPerLine_ +
                             static_cast<std::size_t>(x) * bpp_;
            in_.seekg(static_cast<std::streamoff>(at));
            // A short read gives an empty result, which cursorDrawnAt100 counts as no cursor.
            if (!in_.read(row.data(), static_cast<std::streamsize>(row.size()))) return {};
            out += row;
        }
        return out;
    }

private:
    std::ifstream in_;
    std::size_t offset_ = 0;
    std::size_t bytesPerLine_ = 0;
    std::size_t bpp_ = 4;
};

// Whether a cursor is drawn at (100, 100): the root pattern there differs
// from the same pattern 128 pixels further on.
bool cursorDrawnAt100(const std::string& fbPath) {
    // A new file stream each call, so every check reads the framebuffer as it is now.
    Framebuffer fb(fbPath);
    std::string here = fb.square(84, 84, 40);
    std::string away = fb.square(84 + 128, 84 + 128, 40);
    return !here.empty() && here != away;
}

// Polls for about a second (40 times 25 ms), since the server redraws the cursor on its own time.
bool waitForCursor(const std::string& fbPath, bool drawn) {
    for (int i = 0; i < 40; ++i) {
        if (cursorDrawnAt100(fbPath) == drawn) return true;
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

TEST_F(X11Backend, CursorHiddenAndShown) {
    std::string fbPath = fbDir->path().toStdString() + "/Xvfb_screen0";
    // Puts the pointer over the compared square; XSync makes the warp happen before polling
    // begins.
    XWarpPointer(probe->display(), None, DefaultRootWindow(probe->display()), 0, 0, 0, 0, 100, 100);
    XSync(probe->display(), False);
    ASSERT_TRUE(waitForCursor(fbPath, true)) << "no cursor in the framebuffer to begin with";
    services->cursor().setCursorVisible(false);
    EXPECT_TRUE(waitForCursor(fbPath, false));
    // The flag file exists only while the services keep the cursor hidden.
    std::filesystem::path flag = restoreFile().parent_path() / "cursor_hidden.flag";
    EXPECT_TRUE(std::filesystem::exists(flag));
    services->cursor().setCursorVisible(true);
    EXPECT_TRUE(waitForCursor(fbPath, true));
    EXPECT_FALSE(std::filesystem::exists(flag));
}

TEST_F(X11Backend, KilledWhileSwitchedIsRepairedByTheNextRegistration) {
    std::string fbPath = fbDir->path().toStdString() + "/Xvfb_screen0";
    XWarpPointer(probe->display(), None, DefaultRootWindow(probe->display()), 0, 0, 0, 0, 100, 100);
    XSync(probe->display(), False);

    // The child's stdout goes into the pipe so the parent can read its "ready" line.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        std::string exe = std::string(std::getenv("PELLORY_BINARY_DIR")) +
                          "/tests/integration/hostagent_x11/hostagent_crash_child";
        execl(exe.c_str(), exe.c_str(), "1280", "720", static_cast<char*>(nullptr));
        // Reached only if exec fails; _exit keeps the forked copy from running the test binary's
        // code.
        _exit(127);
    }
    close(out[1]);
    char line[64] = {};
    FILE* f = fdopen(out[0], "r");
    // Blocks until the child prints; "ready 1" means its resolution switch succeeded.
    bool gotLine = std::fgets(line, sizeof line, f) != nullptr;
    EXPECT_TRUE(gotLine);
    EXPECT_STREQ(line, "ready 1\n");
    EXPECT_EQ(screenSize(), std::make_pair(1280, 720));
    EXPECT_TRUE(std::filesystem::exists(restoreFile()));
    EXPECT_TRUE(waitForCursor(fbPath, false)) << "the child hid the cursor";

    // SIGKILL gives the child no chance to restore anything, leaving the saved mode and both files
    // behind.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    std::fclose(f);
    // The server drops the dead client's cursor hiding by itself...
    EXPECT_TRUE(waitForCursor(fbPath, true));
    // ...but the mode stays until the next registration.
    EXPECT_EQ(screenSize(), std::make_pair(1280, 720));

    pellory::embedding::EmbeddingHost host;
    // Registering with the fixture's services is what repairs the leftover state: mode, restore
    // file and cursor flag.
    RegisterHostAgentPlugin(host.registrarForPlugin("HostAgentPluginCApi"), *services);
    EXPECT_EQ(screenSize(), std::make_pair(1920, 1080));
    EXPECT_FALSE(std::filesystem::exists(restoreFile()));
    EXPECT_FALSE(std::filesystem::exists(restoreFile().parent_path() / "cursor_hidden.flag"));
}

}  // namespace
}  // namespace remote_input
