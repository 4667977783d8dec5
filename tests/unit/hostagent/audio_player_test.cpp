// Viewer-side playback over a fake output: which calls are ignored, when the
// stream is (re)opened and when data is dropped to bound the latency.
#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "core/audio/audio_player.h"
#include "fake_audio_devices.h"

namespace remote_input {
namespace {

using test::FakeRenderDevice;

struct IgnoredCall {
    const char* name;
    std::size_t bytes;
    std::int64_t rate;
    std::int64_t channels;
};

class IgnoredCalls : public ::testing::TestWithParam<IgnoredCall> {};

TEST_P(IgnoredCalls, OpenNothingAndPlayNothing) {
    const IgnoredCall& c = GetParam();
    FakeRenderDevice device;
    AudioPlayer player(device);
    player.feed(std::vector<std::uint8_t>(c.bytes, 7), c.rate, c.channels);
    EXPECT_TRUE(device.opened.empty());
    EXPECT_TRUE(device.writes.empty());
    EXPECT_FALSE(player.isOpen());
}

INSTANTIATE_TEST_SUITE_P(Feed, IgnoredCalls,
                         ::testing::Values(IgnoredCall{"NoData", 0, 48000, 2},
                                           IgnoredCall{"ThreeBytes", 3, 48000, 1},
                                           IgnoredCall{"Rate7999", 400, 7999, 2},
                                           IgnoredCall{"RateNegative", 400, -48000, 2},
                                           IgnoredCall{"ThreeChannels", 600, 48000, 3},
                                           IgnoredCall{"NoChannels", 600, 48000, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct DropCase {
    const char* name;
    std::uint32_t padding;
    std::size_t bytes;
    bool written;
    std::size_t writtenBytes;
};

class QueueCap : public ::testing::TestWithParam<DropCase> {};

// At 48000 Hz stereo, with a 6720-frame (140 ms) buffer.
TEST_P(QueueCap, DropsRatherThanGrowingLatency) {
    const DropCase& c = GetParam();
    FakeRenderDevice device;
    device.padding = c.padding;
    AudioPlayer player(device);
    player.feed(std::vector<std::uint8_t>(c.bytes, 1), 48000, 2);
    ASSERT_EQ(device.opened.size(), 1u);
    if (!c.written) {
        EXPECT_TRUE(device.writes.empty());
        return;
    }
    ASSERT_EQ(device.writes.size(), 1u);
    EXPECT_EQ(device.writes[0].size(), c.writtenBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Feed, QueueCap,
    ::testing::Values(DropCase{"Empty20ms", 0, 3840, true, 3840},
                      // Exactly 110 ms queued still takes 20 ms more; one frame above does not.
                      DropCase{"At110ms", 5280, 3840, true, 3840},
                      DropCase{"Above110ms", 5281, 3840, false, 0},
                      DropCase{"NoRoomInBuffer", 1000, 4 * 5800, false, 0},
                      DropCase{"TenSecondsInOneCall", 0, 48000 * 10 * 4, false, 0},
                      DropCase{"OddByteCountRoundsDown", 0, 4003, true, 4000},
                      DropCase{"FiveBytesIsOneFrame", 0, 5, true, 4},
                      DropCase{"FourBytesIsOneFrame", 0, 4, true, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioPlayer, KeepsOneStreamAndReopensOnlyAfterAFailureOrAClose) {
    FakeRenderDevice device;
    AudioPlayer player(device);
    player.feed(std::vector<std::uint8_t>(3840, 1), 48000, 2);
    player.feed(std::vector<std::uint8_t>(3840, 1), 48000, 2);
    ASSERT_EQ(device.opened.size(), 1u) << "same format, same stream";
    EXPECT_EQ(device.writes.size(), 2u);

    device.padding = std::nullopt;  // the output went away
    player.feed(std::vector<std::uint8_t>(3840, 1), 48000, 2);
    EXPECT_FALSE(player.isOpen());
    EXPECT_EQ(player.sampleRate(), 0u);
    device.padding = 0;
    // A failed stream comes back in the session's format, not the caller's.
    player.feed(std::vector<std::uint8_t>(960, 1), 24000, 1);
    EXPECT_FALSE(player.isOpen());
    player.feed(std::vector<std::uint8_t>(3840, 1), 48000, 2);
    ASSERT_EQ(device.opened.size(), 2u);
    EXPECT_EQ(device.opened[1].sampleRate, 48000u);
    EXPECT_EQ(device.writes.size(), 3u);

    // After a close (the session ended) the next call chooses the format.
    player.close();
    EXPECT_FALSE(player.isOpen());
    EXPECT_EQ(device.closed, 2);
    player.feed(std::vector<std::uint8_t>(960, 1), 24000, 1);
    ASSERT_EQ(device.opened.size(), 3u);
    EXPECT_EQ(device.opened[2].sampleRate, 24000u);
    EXPECT_EQ(device.opened[2].channels, 1u);
    EXPECT_EQ(player.sampleRate(), 24000u);
    EXPECT_EQ(device.writes.size(), 4u);

    player.close();
    device.failOpen = true;
    player.feed(std::vector<std::uint8_t>(960, 1), 24000, 1);
    EXPECT_FALSE(player.isOpen());
    EXPECT_EQ(device.writes.size(), 4u);
}

// A host that changes the rate or the channel count on every packet: each
// reopen would be a new connection to the sound server on the platform
// thread. The first packet's format holds; the others are dropped.
TEST(AudioPlayer, PacketsAlternatingFormatsOpenOneStream) {
    struct Format {
        std::int64_t rate;
        std::int64_t channels;
    };
    const Format others[] = {{44100, 2}, {48000, 1}, {8000, 1}, {96000, 2}, {24000, 2}};
    FakeRenderDevice device;
    AudioPlayer player(device);
    std::size_t played = 0;
    for (int packet = 0; packet < 500; ++packet) {
        if (packet % 2 == 0) {
            player.feed(std::vector<std::uint8_t>(3840, 1), 48000, 2);
            ++played;
        } else {
            const Format& f = others[(packet / 2) % std::size(others)];
            player.feed(std::vector<std::uint8_t>(std::size_t(f.rate / 50 * f.channels * 2), 1),
                        f.rate, f.channels);
        }
    }
    ASSERT_EQ(device.opened.size(), 1u);
    EXPECT_EQ(device.opened[0].sampleRate, 48000u);
    EXPECT_EQ(device.opened[0].channels, 2u);
    EXPECT_EQ(device.closed, 0);
    EXPECT_EQ(device.writes.size(), played) << "the session's own packets all played";
    for (const auto& w : device.writes) EXPECT_EQ(w.size(), 3840u);
    EXPECT_EQ(player.formatMismatches(), 250u);
}

}  // namespace
}  // namespace remote_input
