#include <gtest/gtest.h>

#include "fake_peer_connection.h"
#include "webrtc/video_renderer.h"

namespace pellory::test {
namespace {

using namespace pellory::webrtc;

TEST(VideoRendererTest, ShowsTheFirstVideoTrackAndReportsSizeAndRate) {
    VideoRenderer renderer;
    renderer.initialize();
    ASSERT_NE(renderer.videoSink(), nullptr);
    auto audio = std::make_shared<FakeMediaTrack>(MediaKind::Audio);
    auto video = std::make_shared<FakeMediaTrack>(MediaKind::Video);
    auto stream = createLocalMediaStream(QStringLiteral("pel-remote"));
    stream->addTrack(audio);
    stream->addTrack(video);
    renderer.setSource(stream);

    for (int i = 0; i < 31; ++i) video->pushFrame(QSize(64, 48), i * 33'333);
    EXPECT_EQ(renderer.framesRendered(), 31);
    EXPECT_EQ(renderer.frameSize(), QSize(64, 48));
    EXPECT_NEAR(renderer.frameRate(), 30.0, 0.5);
    EXPECT_EQ(renderer.videoSink()->videoFrame().size(), QSize(64, 48));

    // A faster stream is picked up within a second of frames.
    for (int i = 1; i <= 61; ++i) video->pushFrame(QSize(128, 96), 1'000'000 + i * 16'667);
    EXPECT_NEAR(renderer.frameRate(), 60.0, 1.0);
    EXPECT_EQ(renderer.frameSize(), QSize(128, 96));

    renderer.setMuted(true);
    EXPECT_FALSE(audio->enabled());
    EXPECT_TRUE(video->enabled());

    renderer.setSource(nullptr);
    video->pushFrame(QSize(64, 48), 3'000'000);
    EXPECT_EQ(renderer.framesRendered(), 92) << "a detached track reaches the sink no more";
    EXPECT_FALSE(renderer.videoSink()->videoFrame().isValid());
}

}  // namespace
}  // namespace pellory::test
