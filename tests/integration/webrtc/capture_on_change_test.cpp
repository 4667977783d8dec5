// The X11 screen capture grabs only when the captured area changes: what a
// capture source lets through, read at an appsink right behind it.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <X11/Xlib.h>
#undef Always
#undef None

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "run_task.h"
#include "webrtc/capture_track.h"
#include "webrtc/frame_request.h"
#include "webrtc/screen_capture_x11.h"
#include "xvfb_display.h"

namespace pellory::test {
namespace {

using namespace pellory::webrtc;
using namespace std::chrono_literals;

// The Xvfb screen size; the two xrandr monitors in the monitor test split its width as 160 + 480 =
// 640, each 240 high.
constexpr int kWidth = 640, kHeight = 240;

// A capture source from ScreenCaptureX11 played into an appsink; counts the
// frames and keeps the colour of one pixel of the last one.
class CaptureProbe {
public:
    // Builds source → videoconvert → capsfilter → appsink and starts it playing, so frames flow
    // from construction on; `this` is the callback data, so the probe must stay where it is and
    // outlive the pipeline.
    CaptureProbe(const std::shared_ptr<CaptureTrack>& track, QPoint watched) : watched_(watched) {
        pipeline_ = gst_pipeline_new(nullptr);
        GstElement* source = track->createSource();
        GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
        GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
        // BGRx fixes four bytes per pixel, which the x * 4 offset in onSample depends on.
        GstCaps* caps = gst_caps_from_string("video/x-raw,format=BGRx");
        g_object_set(filter, "caps", caps, nullptr);
        gst_caps_unref(caps);
        sink_ = gst_element_factory_make("appsink", nullptr);
        // With sync off the sink hands samples over as they arrive instead of holding them until
        // their time stamp, so counts show what the source let through.
        g_object_set(sink_, "sync", FALSE, nullptr);
        gst_bin_add_many(GST_BIN(pipeline_), source, convert, filter, sink_, nullptr);
        gst_element_link_many(source, convert, filter, sink_, nullptr);
        GstAppSinkCallbacks callbacks{};
        // Runs on the pipeline's streaming thread, not the test's, which is why the counter is
        // atomic and the pixel and stamps sit behind the mutex.
        callbacks.new_sample = [](GstAppSink* s, gpointer data) -> GstFlowReturn {
            static_cast<CaptureProbe*>(data)->onSample(gst_app_sink_pull_sample(s));
            return GST_FLOW_OK;
        };
        gst_app_sink_set_callbacks(GST_APP_SINK(sink_), &callbacks, this, nullptr);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    ~CaptureProbe() {
        // Stopping first ends the streaming thread, and with it the callbacks into this object,
        // before the pipeline is released.
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }

    // The counter is raised only after pixel_ and stamps_ are updated, so once it rises the new
    // pixel can be read.
    int frames() const { return frames_; }
    quint32 lastPixel() {
        std::lock_guard lock(mutex_);
        return pixel_;
    }
    // Capture times of the frames so far (the source's time stamps): unlike
    // arrival times they do not bunch up when this machine is busy.
    std::vector<GstClockTime> stamps() {
        std::lock_guard lock(mutex_);
        return stamps_;
    }
    // Sends `event` upstream from the sink, as an encoder would.
    void sendUpstream(GstEvent* event) {
        // The static pad comes back with a reference, dropped after the push.
        GstPad* pad = gst_element_get_static_pad(sink_, "sink");
        // Pushing on a sink pad sends the event to its peer, so it travels upstream through
        // capsfilter and videoconvert to the source.
        gst_pad_push_event(pad, event);
        gst_object_unref(pad);
    }

private:
    void onSample(GstSample* sample) {
        // No sample means nothing to read or count.
        if (!sample) return;
        GstVideoInfo info;
        GstMapInfo map;
        // If the caps cannot be read or the buffer cannot be mapped, the frame is still counted
        // below but leaves the pixel and stamps as they were.
        if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
            gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ)) {
            // The stride can exceed width * 4, so the row is found through it: for the point (100,
            // 100) the pixel starts at 100 * stride + 400 bytes.
            const auto* row = map.data + watched_.y() * GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
            quint32 px = 0;
            // memcpy reads the four bytes without assuming they are aligned for a 32-bit load.
            std::memcpy(&px, row + watched_.x() * 4, 4);
            std::lock_guard lock(mutex_);
            // On a little-endian host the BGRx bytes read as 0xXXRRGGBB; the mask drops the
            // padding byte so the value compares with the 0xRRGGBB colours passed to fill.
            pixel_ = px & 0xffffff;
            // The source's PTS may be invalid; the refresh test checks that before taking
            // differences.
            stamps_.push_back(GST_BUFFER_PTS(gst_sample_get_buffer(sample)));
            gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
        }
        gst_sample_unref(sample);
        ++frames_;
    }

    QPoint watched_;
    GstElement* pipeline_ = nullptr;
    GstElement* sink_ = nullptr;
    std::atomic<int> frames_{0};
    std::mutex mutex_;
    quint32 pixel_ = 0;
    std::vector<GstClockTime> stamps_;
};

// Each test gets its own Xvfb of kWidth × kHeight, a connection to it and a graphics context for
// drawing straight onto the root window.
class CaptureOnChangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // After a skip TearDown still runs; dpy stays null there, which is what its early return
        // checks.
        if (!xvfb.ok()) GTEST_SKIP() << "Xvfb unavailable: " << xvfb.error();
        dpy = XOpenDisplay(xvfb.name().c_str());
        ASSERT_NE(dpy, nullptr);
        gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
        gst_init(nullptr, nullptr);
    }
    void TearDown() override {
        if (!dpy) return;
        XFreeGC(dpy, gc);
        XCloseDisplay(dpy);
    }

    // Makes a capture service on the test's display with the given gate options and returns the
    // first video track of the stream it grants, asked for at 30 fps with the given cursor mode.
    std::shared_ptr<CaptureTrack> capture(ScreenCaptureX11::Options options, CursorMode cursor,
                                          std::optional<QString> source = std::nullopt) {
        ScreenCaptureX11 service(QString::fromStdString(xvfb.name()), options);
        DisplayMediaConstraints constraints{VideoCaptureConstraints{source, cursor, 30}, false};
        auto stream = runTask(service.getDisplayMedia(constraints));
        return std::dynamic_pointer_cast<CaptureTrack>(stream->getVideoTracks().front());
    }

    void fill(QRect r, quint32 rgb) {
        // The colour goes in as a pixel value; the tests compare it with the captured 0xRRGGBB, so
        // they take the depth-24 screen's pixels to be laid out that way.
        XSetForeground(dpy, gc, rgb);
        XFillRectangle(dpy, DefaultRootWindow(dpy), gc, r.x(), r.y(), unsigned(r.width()),
                       unsigned(r.height()));
        // Without the flush the request could sit in Xlib's buffer and the screen would not change
        // while a test waits for it.
        XFlush(dpy);
    }

    // Waits (generously) until no frame came for `quietMs`: the start-up or
    // change frames are through, however late a busy machine delivers them.
    static bool waitUntilQuiet(CaptureProbe& probe, int quietMs = 300, int limitMs = 15000) {
        // Each round waits quietMs with events processed and succeeds on the first round in which
        // no frame came; with the defaults that is up to about fifty 300 ms rounds before giving
        // up at 15 s.
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < limitMs) {
            const int before = probe.frames();
            QTest::qWait(quietMs);
            if (probe.frames() == before) return true;
        }
        return false;
    }

    // Frames that arrive over `ms` once the start-up frames are through.
    int framesWhileStill(CaptureProbe& probe, int ms) {
        // Waiting for the first frame keeps a quiet spell before start-up from passing as a still
        // screen.
        EXPECT_TRUE(QTest::qWaitFor([&] { return probe.frames() >= 1; }, 15000));
        EXPECT_TRUE(waitUntilQuiet(probe)) << "frames keep coming from a still screen";
        const int before = probe.frames();
        QTest::qWait(ms);
        // Frames that came during the `ms` window alone, with start-up frames excluded.
        return probe.frames() - before;
    }

    // A 640 × 240 screen from kWidth and kHeight.
    XvfbDisplay xvfb{XvfbDisplay::Options{kWidth, kHeight, 24, {}}};
    Display* dpy = nullptr;
    GC gc{};
    // As the tests show, the first option turns the change gate on and the second is the slow
    // refresh interval, where 0 ms gives no refreshes at all.
    const ScreenCaptureX11::Options noRefresh{true, 0ms};
};

TEST_F(CaptureOnChangeTest, StillScreenSendsTheFirstFrameAndThenNothing) {
    // The pointer is never moved here, so even with the cursor captured nothing changes after the
    // first frame.
    CaptureProbe probe(capture(noRefresh, CursorMode::Always), {10, 10});
    // At 30 fps an ungated capture would deliver ~45 frames here.
    EXPECT_LE(framesWhileStill(probe, 1500), 1);
    // The start-up frame still comes through the gate.
    EXPECT_GE(probe.frames(), 1);
}

TEST_F(CaptureOnChangeTest, StillScreenIsRefreshedAtTheSlowRate) {
    // Gate on with a refresh every 250 ms and no cursor, so refreshes are the only frames after
    // start-up.
    CaptureProbe probe(capture({true, 250ms}, CursorMode::Never), {10, 10});
    // Refreshes keep coming (a still screen without them would stop at one
    // frame) ...
    ASSERT_TRUE(QTest::qWaitFor([&] { return probe.frames() >= 6; }, 15000))
        << "frames: " << probe.frames();
    // ... and never closer together than the slow rate allows (at 30 fps
    // they would be 33 ms apart). The first frame is the start-up one.
    const auto stamps = probe.stamps();
    ASSERT_GE(stamps.size(), 6u);
    // Starting at 2 skips the gap between the start-up frame and the first refresh.
    for (std::size_t i = 2; i < stamps.size(); ++i) {
        ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(stamps[i]) && GST_CLOCK_TIME_IS_VALID(stamps[i - 1]));
        // Stamps are nanoseconds, so 250,000,000 ns reads as 250 ms; the bound of 200 leaves 50 ms
        // for jitter.
        EXPECT_GE(GST_TIME_AS_MSECONDS(stamps[i] - stamps[i - 1]), 200u) << "frame " << i;
    }
}

TEST_F(CaptureOnChangeTest, EveryFramePassesWithoutTheGate) {
    // Gate off: fifteen frames from a still screen show that nothing is being held back.
    CaptureProbe probe(capture({false, 0ms}, CursorMode::Never), {10, 10});
    // A still screen behind the gate would give one frame.
    EXPECT_TRUE(QTest::qWaitFor([&] { return probe.frames() >= 15; }, 15000))
        << "frames: " << probe.frames();
}

TEST_F(CaptureOnChangeTest, ChangeOnScreenPassesAFrameShowingIt) {
    // The watched point (100, 100) lies inside the filled square, which spans 80 to 139 on each
    // axis.
    CaptureProbe probe(capture(noRefresh, CursorMode::Never), {100, 100});
    // The count is ignored: this only waits until start-up frames are through.
    framesWhileStill(probe, 500);
    // Each colour differs from the one before, so every fill is a real change on screen.
    for (const quint32 colour : {0xff0000u, 0x00ff00u, 0x0000ffu}) {
        fill({80, 80, 60, 60}, colour);
        EXPECT_TRUE(QTest::qWaitFor([&] { return probe.lastPixel() == colour; }, 5000))
            << std::hex << "wanted " << colour << ", last frame shows " << probe.lastPixel();
    }
    // Once the screen stands still again the frames stop.
    EXPECT_LE(framesWhileStill(probe, 1000), 1);
}

TEST_F(CaptureOnChangeTest, FrameRequestsAndKeyframeRequestsPassAFrame) {
    // Captureless lambdas convert to the plain function pointer `make`, so each case builds its
    // event fresh when it is used.
    struct Case {
        const char* name;
        GstEvent* (*make)();
    };
    const Case cases[] = {
        {"frame request", [] { return newFrameRequestEvent(); }},
        {"keyframe request",
         [] { return gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0); }},
    };
    CaptureProbe probe(capture(noRefresh, CursorMode::Never), {10, 10});
    framesWhileStill(probe, 300);
    for (const auto& c : cases) {
        const int before = probe.frames();
        // The event is built here and handed to the push.
        probe.sendUpstream(c.make());
        EXPECT_TRUE(QTest::qWaitFor([&] { return probe.frames() > before; }, 3000)) << c.name;
        // After the forced frame the screen is still again, so at most one more frame may come.
        EXPECT_LE(framesWhileStill(probe, 500), 1) << c.name;
    }
}

TEST_F(CaptureOnChangeTest, PointerMovesPassFramesOnlyWhenTheCursorIsCaptured) {
    // Each mode gets a fresh track and probe, so frames from the first mode cannot count for the
    // second.
    for (const auto mode : {CursorMode::Always, CursorMode::Never}) {
        CaptureProbe probe(capture(noRefresh, mode), {10, 10});
        framesWhileStill(probe, 300);
        const int before = probe.frames();
        for (int i = 0; i < 5; ++i) {
            // With a null source window and the root as destination the pointer jumps to absolute
            // positions (100, 100), (120, 100) … (180, 100).
            XWarpPointer(dpy, 0, DefaultRootWindow(dpy), 0, 0, 0, 0, 100 + 20 * i, 100);
            XFlush(dpy);
            QTest::qWait(100);
        }
        if (mode == CursorMode::Always) {
            // At least two of the five moves must produce frames.
            EXPECT_TRUE(QTest::qWaitFor([&] { return probe.frames() - before >= 2; }, 10000))
                << "a moved pointer must be seen";
        } else {
            // The extra wait lets any late frame arrive before the count is checked.
            QTest::qWait(300);
            EXPECT_EQ(probe.frames() - before, 0) << "the pointer is not in the picture";
        }
    }
}

TEST_F(CaptureOnChangeTest, ChangeOnAnotherMonitorPassesNothing) {
    const QString env = QStringLiteral("DISPLAY=") + QString::fromStdString(xvfb.name());
    // Two monitors on the one screen: L covers x 0–159 and R x 160–639, both the full 240 rows.
    for (const char* cmd : {"xrandr --setmonitor L 160/42x240/64+0+0 screen",
                            "xrandr --setmonitor R 480/127x240/64+160+0 none"}) {
        QProcess p;
        p.setEnvironment({env});
        p.startCommand(QString::fromLatin1(cmd));
        ASSERT_TRUE(p.waitForFinished(10000));
        // Without monitors the test has nothing to check, so an xrandr failure skips it.
        if (p.exitCode() != 0) GTEST_SKIP() << "xrandr: " << p.readAllStandardError().toStdString();
    }
    // Captures only monitor L; (5, 5) lies inside L and inside the square filled on it below.
    CaptureProbe probe(capture(noRefresh, CursorMode::Never, QStringLiteral("x11:L")), {5, 5});
    framesWhileStill(probe, 300);
    const int before = probe.frames();
    // x 300–399 is wholly inside R, so nothing on L changes.
    fill({300, 50, 100, 100}, 0xff00ff);  // on R
    // 800 ms gives a frame from the change on R time to show up if the gate let it through.
    QTest::qWait(800);
    EXPECT_EQ(probe.frames(), before);
    fill({0, 0, 20, 20}, 0x00ffff);  // on L
    EXPECT_TRUE(QTest::qWaitFor([&] { return probe.lastPixel() == 0x00ffffu; }, 5000));
}

}  // namespace
}  // namespace pellory::test
