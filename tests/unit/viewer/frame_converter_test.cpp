#include <gtest/gtest.h>

#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "features/session/frame_converter.h"

namespace pellory {
namespace {

QVideoFrame greyFrame(int y) {
    QVideoFrame frame(QVideoFrameFormat(QSize(64, 32), QVideoFrameFormat::Format_YUV420P));
    frame.map(QVideoFrame::WriteOnly);
    std::memset(frame.bits(0), y, frame.mappedBytes(0));
    std::memset(frame.bits(1), 128, frame.mappedBytes(1));
    std::memset(frame.bits(2), 128, frame.mappedBytes(2));
    frame.unmap();
    return frame;
}

// Takes images until one arrives whose time is `at` (or gives up after 5 s).
bool takeUntil(FrameConverter& converter, QImage& image,
               std::optional<FrameConverter::Clock::time_point>& arrivedAt,
               std::optional<FrameConverter::Clock::time_point> at) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (converter.take(image, arrivedAt) && arrivedAt == at) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(FrameConverter, TheNewestFrameEndsUpShownWithItsArrivalTimeAndAnEndedStreamClearsIt) {
    std::atomic<int> ready{0};
    FrameConverter converter([&] { ++ready; });
    const auto t0 = FrameConverter::Clock::now();
    // A burst: earlier frames may be dropped, the last one must come out.
    for (int i = 0; i < 10; ++i)
        converter.submit(greyFrame(16 + i * 20), t0 + std::chrono::milliseconds(i));
    QImage image;
    std::optional<FrameConverter::Clock::time_point> at;
    ASSERT_TRUE(takeUntil(converter, image, at, t0 + std::chrono::milliseconds(9)));
    ASSERT_EQ(image.size(), QSize(64, 32));
    const int expected = (16 + 9 * 20 - 16) * 255 / 219;  // limited-range grey
    EXPECT_NEAR(qRed(image.pixel(10, 10)), expected, 1);
    EXPECT_GE(ready.load(), 1);

    converter.submit(QVideoFrame(), t0);
    ASSERT_TRUE(takeUntil(converter, image, at, std::nullopt));
    EXPECT_TRUE(image.isNull());
}

}  // namespace
}  // namespace pellory
