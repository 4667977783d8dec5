#include <gtest/gtest.h>

#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "features/session/frame_converter.h"

namespace pellory {
namespace {

// A grey frame `width` wide with one luma value per band of rows (as many
// bands as `lumas` has; the last one `lastRows` high) and neutral chroma,
// except in the band `tinted`, whose blue difference is raised.
QVideoFrame bandedFrame(int width, const std::vector<int>& lumas, int lastRows = 32,
                        int tinted = -1) {
    const int height = int(lumas.size() - 1) * 32 + lastRows;
    QVideoFrame frame(QVideoFrameFormat(QSize(width, height), QVideoFrameFormat::Format_YUV420P));
    frame.map(QVideoFrame::WriteOnly);
    for (int row = 0; row < height; ++row)
        std::memset(frame.bits(0) + row * frame.bytesPerLine(0), lumas[size_t(row / 32)], width);
    for (int row = 0; row < (height + 1) / 2; ++row) {
        const int u = row / 16 == tinted ? 200 : 128;
        std::memset(frame.bits(1) + row * frame.bytesPerLine(1), u, (width + 1) / 2);
        std::memset(frame.bits(2) + row * frame.bytesPerLine(2), 128, (width + 1) / 2);
    }
    frame.unmap();
    return frame;
}

// A grey frame of `size` whose luma at (x, y) is `luma(x, y)`.
QVideoFrame paintedFrame(QSize size, const std::function<int(int, int)>& luma) {
    QVideoFrame frame(QVideoFrameFormat(size, QVideoFrameFormat::Format_YUV420P));
    frame.map(QVideoFrame::WriteOnly);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x)
            frame.bits(0)[y * frame.bytesPerLine(0) + x] = uchar(luma(x, y));
    }
    std::memset(frame.bits(1), 128, size_t(frame.mappedBytes(1)));
    std::memset(frame.bits(2), 128, size_t(frame.mappedBytes(2)));
    frame.unmap();
    return frame;
}

int grey(int luma) { return (luma - 16) * 255 / 219; }  // limited-range grey

class FrameConverterTest : public ::testing::Test {
protected:
    std::vector<int> show(const QVideoFrame& frame) { return converter.update(picture, frame); }
    int tileGrey(size_t tile, QPoint p = {3, 3}) const {
        return qRed(picture.tiles.at(tile).pixel(p));
    }

    FrameConverter converter;
    FramePicture picture;
};

TEST_F(FrameConverterTest, AnEndedStreamOrAnUnreadableFrameEmptiesThePicture) {
    EXPECT_EQ(show(bandedFrame(64, {200})), (std::vector<int>{0}));
    ASSERT_EQ(picture.size, QSize(64, 32));
    ASSERT_EQ(picture.tiles.size(), 1u);
    EXPECT_NEAR(tileGrey(0), grey(200), 1);

    EXPECT_TRUE(show(QVideoFrame()).empty());
    EXPECT_TRUE(picture.size.isEmpty());
    EXPECT_TRUE(picture.tiles.empty());

    // The next frame is converted whole, even with the same pixels as before.
    EXPECT_EQ(show(bandedFrame(64, {200})), (std::vector<int>{0}));
    // A frame whose planes cannot be read.
    EXPECT_TRUE(show(QVideoFrame(QVideoFrameFormat(QSize(64, 32),
                                                   QVideoFrameFormat::Format_Invalid)))
                    .empty());
    EXPECT_TRUE(picture.size.isEmpty());
}

TEST_F(FrameConverterTest, OnlyTheTilesWhosePixelsChangedAreConverted) {
    // 64×80: one tile across, tiles of 32, 32 and 16 rows.
    EXPECT_EQ(show(bandedFrame(64, {50, 50, 50}, 16)), (std::vector<int>{0, 1, 2}));
    ASSERT_EQ(picture.size, QSize(64, 80));
    ASSERT_EQ(picture.tiles.size(), 3u);
    EXPECT_EQ(picture.tiles[2].size(), QSize(64, 16));

    struct Step {
        const char* what;
        QVideoFrame frame;
        std::vector<int> changed;
        std::vector<int> lumas;  // the picture afterwards
        bool blueLast = false;   // the last band tinted blue
    };
    const Step steps[] = {
        {"luma of the middle band", bandedFrame(64, {50, 90, 50}, 16), {1}, {50, 90, 50}},
        {"the same pixels again", bandedFrame(64, {50, 90, 50}, 16), {}, {50, 90, 50}},
        {"chroma only, in the last band", bandedFrame(64, {50, 90, 50}, 16, 2), {2}, {50, 90, 50},
         true},
        {"the first and last band", bandedFrame(64, {200, 90, 120}, 16), {0, 2}, {200, 90, 120}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const QImage before = picture.tiles[1];
        EXPECT_EQ(show(step.frame), step.changed);
        for (size_t tile = 0; tile < 3; ++tile)
            EXPECT_NEAR(tileGrey(tile), grey(step.lumas[tile]), 1) << tile;
        const QRgb last = picture.tiles[2].pixel(3, 3);
        EXPECT_EQ(qBlue(last) > qRed(last) + 50, step.blueLast) << std::hex << last;
        // A tile left as it was keeps its image; one the scene may still draw
        // is never written to.
        if (std::find(step.changed.begin(), step.changed.end(), 1) == step.changed.end()) {
            EXPECT_EQ(std::as_const(picture.tiles[1]).constBits(), before.constBits());
        }
    }

    // A new size replaces every tile.
    EXPECT_EQ(show(bandedFrame(48, {200})), (std::vector<int>{0}));
    EXPECT_EQ(picture.size, QSize(48, 32));
    ASSERT_EQ(picture.tiles.size(), 1u);
    EXPECT_EQ(picture.tiles[0].size(), QSize(48, 32));
    EXPECT_NEAR(tileGrey(0), grey(200), 1);
}

TEST_F(FrameConverterTest, TilesAreCutAcrossTooAndTheEdgeTilesTakeWhatIsLeft) {
    // 2091×33: two tiles across (2048 and 43 wide), two down (32 rows and 1).
    const QSize size(2091, 33);
    EXPECT_EQ(show(paintedFrame(size, [](int, int) { return 50; })),
              (std::vector<int>{0, 1, 2, 3}));
    ASSERT_EQ(picture.tiles.size(), 4u);
    EXPECT_EQ(picture.tiles[0].size(), QSize(2048, 32));
    EXPECT_EQ(picture.tiles[1].size(), QSize(43, 32));
    EXPECT_EQ(picture.tiles[2].size(), QSize(2048, 1));
    EXPECT_EQ(picture.tiles[3].size(), QSize(43, 1));

    // One pixel in the right-hand column of tiles, then the last pixel of all.
    EXPECT_EQ(show(paintedFrame(size, [](int x, int y) { return x == 2052 && y == 5 ? 200 : 50; })),
              (std::vector<int>{1}));
    EXPECT_NEAR(tileGrey(1, {4, 5}), grey(200), 1);
    EXPECT_NEAR(tileGrey(1, {3, 3}), grey(50), 1);
    EXPECT_NEAR(tileGrey(0, {3, 3}), grey(50), 1);

    // Tile 1 back to grey, tile 3 lit.
    EXPECT_EQ(show(paintedFrame(size, [](int x, int y) { return x == 2090 && y == 32 ? 200 : 50; })),
              (std::vector<int>{1, 3}));
    EXPECT_NEAR(tileGrey(3, {42, 0}), grey(200), 1);
    EXPECT_NEAR(tileGrey(1, {4, 5}), grey(50), 1);
}

// The decoder's plane order and YV12's (V before U) give the same picture.
TEST_F(FrameConverterTest, FramesOfBothPlaneOrdersGiveTheSamePicture) {
    for (const auto format : {QVideoFrameFormat::Format_YUV420P, QVideoFrameFormat::Format_YV12}) {
        QVideoFrame frame(QVideoFrameFormat(QSize(6, 4), format));
        ASSERT_TRUE(frame.map(QVideoFrame::WriteOnly));
        const bool yv12 = format == QVideoFrameFormat::Format_YV12;
        for (int p = 0; p < 3; ++p) {
            const uchar value = p == 0 ? 81 : ((p == 1) != yv12 ? 90 : 240);  // red
            std::memset(frame.bits(p), value, size_t(frame.mappedBytes(p)));
        }
        frame.unmap();
        EXPECT_EQ(show(frame), (std::vector<int>{0}));
        ASSERT_EQ(picture.tiles.size(), 1u);
        const QImage& image = picture.tiles[0];
        ASSERT_EQ(image.size(), QSize(6, 4));
        EXPECT_EQ(image.format(), QImage::Format_RGB32);
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 6; ++x) {
                const QRgb px = image.pixel(x, y);
                EXPECT_GE(qRed(px), 253) << yv12;
                EXPECT_LE(qGreen(px), 2) << yv12;
                EXPECT_LE(qBlue(px), 2) << yv12;
            }
        }
    }
}

}  // namespace
}  // namespace pellory
