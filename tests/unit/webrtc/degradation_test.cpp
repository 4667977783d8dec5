#include "congestion/degradation.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pellory::webrtc {
namespace {

struct DecideCase {
    DegradationPolicy policy;
    int targetKbps;
    int neededKbps;
    double maxFps;
    VideoDegradation expected;
};

TEST(DecideDegradation, GivesUpWhatThePolicyAllows) {
    using P = DegradationPolicy;
    const DecideCase cases[] = {
        // Enough for the full picture: nothing is given up.
        {P::MaintainFramerate, 10000, 10000, 60, {1.0, 60}},
        {P::MaintainResolution, 12000, 10000, 30, {1.0, 30}},
        {P::Balanced, 10000, 10000, 60, {1.0, 60}},
        // A quarter of the need: half the side (a quarter of the pixels),
        // a quarter of the frames, or half of each.
        {P::MaintainFramerate, 2500, 10000, 60, {2.0, 60}},
        {P::MaintainResolution, 2500, 10000, 60, {1.0, 15}},
        {P::Balanced, 2500, 10000, 60, {std::sqrt(2.0), 30}},
        // Almost nothing: the floors hold.
        {P::MaintainFramerate, 10, 10000, 60, {4.0, 60}},
        {P::MaintainResolution, 10, 10000, 60, {1.0, 5}},
        {P::Balanced, 10, 10000, 60, {4.0, 5}},
        // Nothing known about the need: nothing is given up.
        {P::Balanced, 1000, 0, 30, {1.0, 30}},
    };
    for (const DecideCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << static_cast<int>(c.policy) << " " << c.targetKbps << "/" << c.neededKbps);
        const VideoDegradation d =
            decideDegradation(c.policy, c.targetKbps, c.neededKbps, c.maxFps);
        EXPECT_NEAR(d.scaleDown, c.expected.scaleDown, 1e-9);
        EXPECT_NEAR(d.fps, c.expected.fps, 1e-9);
    }
}

// Feeds `targetKbps` every 100 ms for `forMs`, moving `nowMs` on.
VideoDegradation feed(DegradationController& c, std::int64_t& nowMs, std::int64_t forMs,
                      int targetKbps) {
    VideoDegradation last;
    for (const std::int64_t end = nowMs + forMs; nowMs < end; nowMs += 100) {
        last = c.update(nowMs, targetKbps, 10000, 60);
    }
    return last;
}

TEST(DegradationController, StepsDownAfterALastingShortfallAndUpMoreSlowly) {
    DegradationController c(DegradationPolicy::MaintainResolution);
    std::int64_t now = 0;

    // Well below the need, but only for a moment: nothing changes.
    EXPECT_EQ(feed(c, now, 1500, 4000), (VideoDegradation{1.0, 60}));
    EXPECT_EQ(feed(c, now, 1000, 10000), (VideoDegradation{1.0, 60}));
    EXPECT_EQ(c.level(), 0);

    // Below 60 % of the need for more than 2 s: one step down, to a level
    // needing 70 %, where 5000 is enough (above 60 % of 7000).
    feed(c, now, 2200, 5000);
    EXPECT_EQ(c.level(), 1);
    const VideoDegradation one = feed(c, now, 10000, 5000);
    EXPECT_EQ(c.level(), 1);
    EXPECT_NEAR(one.fps, 60 * 0.7, 1e-9);
    EXPECT_EQ(one.scaleDown, 1.0);

    // A far lower target keeps stepping, one level per 2 s.
    feed(c, now, 4500, 1000);
    EXPECT_EQ(c.level(), 3);

    // Above 90 % of what the level above needs (4900 * 0.9), but for less
    // than 4 s: stays; longer: one step up.
    feed(c, now, 3500, 4500);
    EXPECT_EQ(c.level(), 3);
    feed(c, now, 600, 3000);
    feed(c, now, 4200, 4500);
    EXPECT_EQ(c.level(), 2);

    // Plenty again: back to the full picture, a step per 4 s.
    const VideoDegradation full = feed(c, now, 9000, 12000);
    EXPECT_EQ(c.level(), 0);
    EXPECT_EQ(full, (VideoDegradation{1.0, 60}));
}

TEST(DegradationController, ATargetNearOneLevelDoesNotPump) {
    DegradationController c(DegradationPolicy::MaintainFramerate);
    std::int64_t now = 0;
    feed(c, now, 2200, 5500);
    ASSERT_EQ(c.level(), 1);
    // Dithering between 5000 and 8500: above 60 % of level 1's need, below
    // 90 % of level 0's: no step either way.
    for (int i = 0; i < 20; ++i) {
        feed(c, now, 1500, i % 2 == 0 ? 5000 : 8500);
        EXPECT_EQ(c.level(), 1);
    }
}

}  // namespace
}  // namespace pellory::webrtc
