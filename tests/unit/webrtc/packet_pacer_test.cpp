#include <gtest/gtest.h>

#include <vector>

#include "webrtc/packet_pacer.h"

namespace pellory::webrtc {
namespace {

struct PacingCase {
    const char* name;
    std::int64_t rateBps;
    std::int64_t burstUs;
    // Packets handed over: (time in µs, bytes); expected wait of each in µs.
    std::vector<std::pair<std::int64_t, std::int64_t>> packets;
    std::vector<std::int64_t> waits;
};

class PacketPacerTest : public ::testing::TestWithParam<PacingCase> {};

TEST_P(PacketPacerTest, WaitsAsTheVirtualLinkAllows) {
    const auto& c = GetParam();
    PacketPacer pacer(c.burstUs);
    pacer.setRate(c.rateBps);
    ASSERT_EQ(c.packets.size(), c.waits.size());
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
        EXPECT_EQ(pacer.schedule(c.packets[i].first, c.packets[i].second), c.waits[i])
            << "packet " << i;
    }
}

// 1250 bytes at 1 Mbit/s take 10 ms on the virtual link.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketPacerTest,
    ::testing::Values(PacingCase{"Off", 0, 5000, {{0, 100000}, {0, 100000}}, {0, 0}},
                      PacingCase{"BurstPassesAtOnce",
                                 8'000'000,
                                 5000,
                                 {{0, 1250}, {0, 1250}, {0, 1250}},
                                 // 1.25 ms each: the first four fit the 5 ms burst.
                                 {0, 0, 0}},
                      PacingCase{"BackToBackPacketsAreSpread",
                                 1'000'000,
                                 5000,
                                 {{0, 1250}, {0, 1250}, {0, 1250}},
                                 {0, 5000, 15000}},
                      PacingCase{"IdleTimeEarnsNoCredit",
                                 1'000'000,
                                 5000,
                                 {{0, 1250}, {1'000'000, 1250}, {1'000'000, 1250}},
                                 {0, 0, 5000}},
                      PacingCase{"PacketsArrivingAtTheRateNeverWait",
                                 1'000'000,
                                 0,
                                 {{0, 1250}, {10'000, 1250}, {20'000, 1250}},
                                 {0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PacketPacerTest, AKeyframeLeavesOverTheTimeItsSizeTakesAtTheRate) {
    // 100 kB at 8 Mbit/s: 100 ms on the wire, not one burst.
    PacketPacer pacer(5000);
    pacer.setRate(8'000'000);
    std::int64_t lastWait = 0;
    for (int i = 0; i < 80; ++i) lastWait = pacer.schedule(0, 1250);
    EXPECT_EQ(lastWait, 79 * 1250 - 5000);

    // A lower rate applies to what follows.
    pacer.setRate(1'000'000);
    const std::int64_t next = pacer.schedule(0, 1250);
    EXPECT_EQ(next, 80 * 1250 - 5000);
    EXPECT_EQ(pacer.schedule(0, 1250), next + 10'000);
}

}  // namespace
}  // namespace pellory::webrtc
