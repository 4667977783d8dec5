/*
 * Fixture and helpers for end-to-end video tests: a private Xvfb display is captured on the host
 * side of a peer pair, and the client receives it, feeds the remote video track into a
 * VideoRenderer and keeps the latest decoded frame. SetUp gives the client its receive-only
 * transceivers and data channel before any test calls startHost and negotiates, so the offer comes
 * from the client. Tests judge what arrived by the renderer's frame counter and size, by the
 * client's stats and by lastFrame. measure and waitUntilQuiet wait with QTest::qWait, so the event
 * loop and the session keep running while they sample.
 */
#pragma once

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "peer_pair.h"
#include "services/wire/sdp_enhancer.h"
#include "webrtc/screen_capture_x11.h"
#include "webrtc/video_renderer.h"
#include "xvfb_display.h"

#include <X11/Xlib.h>
// X.h's backing-store constants clash with ordinary names.
#undef Always
#undef None

namespace pellory::test {

using namespace pellory::webrtc;

// Used as the negotiate hook to rewrite SDP with the balanced preset; it converts through
// std::string because the enhancer works on that type.
inline QString rewriteForRemoteDesktop(const QString& sdp) {
    return QString::fromStdString(
        enhanceSdpForRemoteDesktop(sdp.toStdString(), QualityPreset::balanced));
}

// Returns the first report of the given type, and with a non-empty kind the first whose "kind"
// value also matches, or nullptr when none does; the pointer points into reports and is only valid
// while that collection lives.
inline const StatsReport* findReport(const StatsReports& reports, const QString& type,
                                     const QString& kind = {}) {
    for (const auto& r : reports) {
        if (r.type == type &&
            (kind.isEmpty() || r.values.value(QStringLiteral("kind")).toString() == kind))
            return &r;
    }
    return nullptr;
}

// Host captures a private X display and sends it; the client receives it
// with receive-only transceivers, decodes it and shows it in a renderer.
class VideoSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips rather than fails when no Xvfb could be started, before anything touches the
        // display.
        if (!xvfb.ok()) GTEST_SKIP() << "Xvfb unavailable: " << xvfb.error();
        capture = std::make_unique<ScreenCaptureX11>(QString::fromStdString(xvfb.name()));
        // The client offers receive-only video and audio plus a data channel, so the host can
        // answer with sending sections without making an offer of its own.
        pair.client->addTransceiver(MediaKind::Video, TransceiverDirection::RecvOnly);
        pair.client->addTransceiver(MediaKind::Audio, TransceiverDirection::RecvOnly);
        pair.client->createDataChannel(QStringLiteral("pel-control"), {});
        renderer.initialize();
        QObject::connect(pair.client.get(), &PeerConnection::track, [this](const TrackEvent& e) {
            if (e.track->kind() != MediaKind::Video) return;
            // A track that comes without a stream gets a fresh local one, so the renderer is
            // always handed a stream.
            auto stream = e.streams.empty() ? createLocalMediaStream(QStringLiteral("pel-remote"))
                                            : e.streams.front();
            stream->addTrack(e.track);
            renderer.setSource(stream);
            // Every decoded frame of the video track overwrites lastFrame, which is the frame
            // lastLuma reads.
            QObject::connect(e.track.get(), &MediaStreamTrack::frame,
                             [this](const QVideoFrame& f) { lastFrame = f; });
        });
    }

    // Paints a rectangle on the captured display.
    void fill(QRect r, unsigned long rgb) {
        // Opens its own connection to the display, and the XFlush before closing pushes the
        // drawing to the server.
        Display* dpy = XOpenDisplay(xvfb.name().c_str());
        ASSERT_NE(dpy, nullptr);
        GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
        XSetForeground(dpy, gc, rgb);
        XFillRectangle(dpy, DefaultRootWindow(dpy), gc, r.x(), r.y(), unsigned(r.width()),
                       unsigned(r.height()));
        XFlush(dpy);
        XFreeGC(dpy, gc);
        XCloseDisplay(dpy);
    }

    // Luma of the last received frame at (x, y); -1 without a frame.
    int lastLuma(int x, int y) {
        QVideoFrame f = lastFrame;
        // Maps a copy, so lastFrame itself is never mapped, and reads one byte per pixel from
        // plane 0 at row y, column x; an invalid or unmappable frame gives -1.
        if (!f.isValid() || !f.map(QVideoFrame::ReadOnly)) return -1;
        const int luma = f.bits(0)[y * f.bytesPerLine(0) + x];
        f.unmap();
        return luma;
    }

    SenderPtr startHost(double fps) {
        const auto sources = runTask(capture->getSources());
        // EXPECT rather than ASSERT, because ASSERT_* only compiles in functions that return void.
        EXPECT_FALSE(sources.empty());
        // Captures the first source at the given rate with the cursor hidden; the trailing false
        // asks for no audio.
        auto stream = runTask(capture->getDisplayMedia(
            {VideoCaptureConstraints{sources.front().id, CursorMode::Never, fps}, false}));
        return pair.host->addTrack(stream->getVideoTracks().front(), stream);
    }

    // Bytes, frames and size seen by the client over `ms` of running video.
    struct Sample {
        double kbps = 0;
        double fps = 0;
        QSize size;
    };
    Sample measure(int ms) {
        auto bytes = [&] {
            auto stats = runTask(pair.client->getStats());
            auto* in = findReport(stats, QStringLiteral("inbound-rtp"), QStringLiteral("video"));
            return in ? in->values.value(QStringLiteral("bytesReceived")).toDouble() : 0.0;
        };
        // Differences over the wait give the rates: for example, 250000 more bytes over 2.5 s
        // gives 250000 * 8 / 1000 / 2.5 = 800 kbit/s.
        const double b0 = bytes();
        const qint64 f0 = renderer.framesRendered();
        QElapsedTimer t;
        t.start();
        QTest::qWait(ms);
        Sample s;
        // Divides by the elapsed time that was actually measured, not by ms, because qWait can run
        // longer than asked.
        const double seconds = double(t.elapsed()) / 1000;
        s.kbps = (bytes() - b0) * 8 / 1000 / seconds;
        s.fps = double(renderer.framesRendered() - f0) / seconds;
        s.size = renderer.frameSize();
        return s;
    }

    // Waits (generously) until no frame was rendered for `quietMs`: what was
    // on its way is through, however late a busy machine delivers it.
    bool waitUntilQuiet(int quietMs = 500, int limitMs = 15000) {
        QElapsedTimer waited;
        waited.start();
        // Each round waits quietMs and succeeds when no frame was rendered in it; the limit is
        // only checked between rounds, so with the defaults there are at most 30 rounds of 500 ms
        // before it returns false.
        while (waited.elapsed() < limitMs) {
            const qint64 before = renderer.framesRendered();
            QTest::qWait(quietMs);
            if (renderer.framesRendered() == before) return true;
        }
        return false;
    }

    // A 640x480 display at depth 24; the tests expect this size back from the renderer.
    XvfbDisplay xvfb{XvfbDisplay::Options{640, 480, 24, {}}};
    PeerPair pair;
    std::unique_ptr<ScreenCaptureX11> capture;
    VideoRenderer renderer;
    QVideoFrame lastFrame;
};

}  // namespace pellory::test
