// The session's video view in a window drawn by the software scene graph:
// what a frame from the sink looks like on screen, and that each drawn frame
// reaches the renderer's statistics.
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>

#include <gtest/gtest.h>

#include <cstring>

#include "features/session/video_frame_item.h"
#include "webrtc/video_renderer.h"

namespace pellory {
namespace {

// A 64×32 frame of one limited-range colour.
QVideoFrame solidFrame(int y, int u, int v) {
    QVideoFrame frame(QVideoFrameFormat(QSize(64, 32), QVideoFrameFormat::Format_YUV420P));
    frame.map(QVideoFrame::WriteOnly);
    std::memset(frame.bits(0), y, frame.mappedBytes(0));
    std::memset(frame.bits(1), u, frame.mappedBytes(1));
    std::memset(frame.bits(2), v, frame.mappedBytes(2));
    frame.unmap();
    return frame;
}

struct Yuv {
    int y, u, v;
};
const Yuv kYuvRed{81, 90, 240}, kYuvGreen{145, 54, 34};

// A 2112×1056 frame in three bands of 352 rows, one colour each: two tiles
// across, 33 down.
QVideoFrame bandedFrame(Yuv top, Yuv middle, Yuv bottom) {
    QVideoFrame frame(QVideoFrameFormat(QSize(2112, 1056), QVideoFrameFormat::Format_YUV420P));
    frame.map(QVideoFrame::WriteOnly);
    const Yuv bands[] = {top, middle, bottom};
    for (int row = 0; row < 1056; ++row)
        std::memset(frame.bits(0) + row * frame.bytesPerLine(0), bands[row / 352].y, 2112);
    for (int row = 0; row < 528; ++row) {
        std::memset(frame.bits(1) + row * frame.bytesPerLine(1), bands[row / 176].u, 1056);
        std::memset(frame.bits(2) + row * frame.bytesPerLine(2), bands[row / 176].v, 1056);
    }
    frame.unmap();
    return frame;
}

struct Rgb {
    int r, g, b;
};
const Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlack{0, 0, 0};

bool near(QRgb px, Rgb c) {
    return std::abs(qRed(px) - c.r) <= 3 && std::abs(qGreen(px) - c.g) <= 3 &&
           std::abs(qBlue(px) - c.b) <= 3;
}

class VideoFrameItemTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }
    void SetUp() override {
        // A square view for a 2:1 picture: black bands above and below.
        window.resize(100, 100);
        item.setParentItem(window.contentItem());
        item.setSize(QSizeF(100, 100));
        item.setVideoSink(&sink);
        item.setRenderer(&renderer);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    // Waits until the window shows `middle` in its centre; the window's
    // picture then (the caller checks it).
    QImage waitForCentre(Rgb middle) {
        QImage shot;
        (void)QTest::qWaitFor(
            [&] {
                shot = window.grabWindow();
                return !shot.isNull() && near(shot.pixel(50, 50), middle);
            },
            5000);
        return shot;
    }

    QQuickWindow window;
    QVideoSink sink;
    webrtc::VideoRenderer renderer;
    VideoFrameItem item;
};

TEST_F(VideoFrameItemTest, EachNewFrameIsDrawnFittedOnBlackAndCountedAsPresented) {
    sink.setVideoFrame(solidFrame(145, 54, 34));  // green
    QImage shot = waitForCentre(kGreen);
    ASSERT_TRUE(near(shot.pixel(50, 50), kGreen)) << std::hex << shot.pixel(50, 50);
    EXPECT_EQ(item.frameSize(), QSize(64, 32));
    // 64×32 scaled into 100×100: 100×50 in the middle.
    EXPECT_TRUE(near(shot.pixel(2, 27), kGreen));
    EXPECT_TRUE(near(shot.pixel(97, 72), kGreen));
    EXPECT_TRUE(near(shot.pixel(50, 10), kBlack)) << std::hex << shot.pixel(50, 10);
    EXPECT_TRUE(near(shot.pixel(50, 90), kBlack)) << std::hex << shot.pixel(50, 90);

    // The next frame replaces the picture, and the drawn frames reach the
    // statistics (reported after the scene finished drawing them).
    sink.setVideoFrame(solidFrame(81, 90, 240));  // red
    shot = waitForCentre(kRed);
    EXPECT_TRUE(near(shot.pixel(50, 50), kRed)) << std::hex << shot.pixel(50, 50);
    EXPECT_TRUE(QTest::qWaitFor([&] { return renderer.framesPresented() >= 2; }, 5000))
        << renderer.framesPresented();
    EXPECT_GT(renderer.totalPresentSeconds(), 0.0);
}

TEST_F(VideoFrameItemTest, AChangeInOneTileRedrawsItAndTheScaledTilesJoinWithoutGaps) {
    sink.setVideoFrame(bandedFrame(kYuvGreen, kYuvGreen, kYuvGreen));
    ASSERT_TRUE(near(waitForCentre(kGreen).pixel(50, 50), kGreen));
    // Only the middle band's tiles differ in the next frame.
    sink.setVideoFrame(bandedFrame(kYuvGreen, kYuvRed, kYuvGreen));
    const QImage shot = waitForCentre(kRed);
    ASSERT_TRUE(near(shot.pixel(50, 50), kRed)) << std::hex << shot.pixel(50, 50);
    EXPECT_TRUE(near(shot.pixel(50, 30), kGreen)) << std::hex << shot.pixel(50, 30);
    EXPECT_TRUE(near(shot.pixel(50, 70), kGreen)) << std::hex << shot.pixel(50, 70);
    // 2112×1056 fitted into 100×100 is 50 units high (rows 25 to 74): black
    // above and below, and every pixel of the picture drawn across its
    // middle and down its centre (no seam between two tiles).
    EXPECT_TRUE(near(shot.pixel(50, 10), kBlack)) << std::hex << shot.pixel(50, 10);
    EXPECT_TRUE(near(shot.pixel(50, 90), kBlack)) << std::hex << shot.pixel(50, 90);
    for (int x = 0; x < 100; ++x)
        EXPECT_TRUE(near(shot.pixel(x, 50), kRed)) << x << " " << std::hex << shot.pixel(x, 50);
    for (int y = 25; y < 75; ++y) {
        const QRgb px = shot.pixel(50, y);
        EXPECT_TRUE(near(px, kGreen) || near(px, kRed)) << y << " " << std::hex << px;
    }
}

TEST_F(VideoFrameItemTest, AnEndedStreamLeavesTheViewBlack) {
    sink.setVideoFrame(solidFrame(81, 90, 240));
    ASSERT_TRUE(near(waitForCentre(kRed).pixel(50, 50), kRed));
    sink.setVideoFrame(QVideoFrame());
    const QImage shot = waitForCentre(kBlack);
    EXPECT_TRUE(near(shot.pixel(50, 50), kBlack)) << std::hex << shot.pixel(50, 50);
    EXPECT_TRUE(item.frameSize().isEmpty()) << item.frameSize().width();
}

}  // namespace
}  // namespace pellory
