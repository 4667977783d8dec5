/*
 * Drives LivenessMonitor with a manual clock and the default options, counting heartbeat callbacks
 * and recording each reported state change. With these defaults a heartbeat goes out at start and
 * then once per second. Silence of 3 s turns Connected into Disconnected and 30 s turns it into
 * Failed. Silence is checked in 250 ms steps, which gives the 3.25 s upper bound. Any traffic
 * while running returns the state to Connected at once.
 */
#include "link/liveness_monitor.h"

#include <gtest/gtest.h>

#include <vector>

#include "manual_clock.h"

namespace pellory::webrtc::link {
namespace {

using State = LivenessMonitor::State;

class LivenessMonitorTest : public ::testing::Test {
protected:
    test::ManualClock clock;
    int heartbeats = 0;
    std::vector<State> changes;
    // The monitor is declared after the members its callbacks touch, so those exist before it is
    // built.
    LivenessMonitor monitor{clock, LivenessOptions{}, [this] { ++heartbeats; },
                            [this](State s) { changes.push_back(s); }};
};

TEST_F(LivenessMonitorTest, SendsHeartbeatsFromStartUntilStopped) {
    EXPECT_EQ(heartbeats, 0);
    monitor.start();
    EXPECT_EQ(heartbeats, 1);
    clock.advance(5000);
    // One heartbeat at start plus one for each of the five seconds.
    EXPECT_EQ(heartbeats, 6);
    monitor.stop();
    clock.advance(5000);
    EXPECT_EQ(heartbeats, 6);
    // Stopping leaves no timer behind, so nothing fires after stop.
    EXPECT_EQ(clock.pendingTimers(), 0);
}

// Silence is reported after 3 s at the earliest and within 3.25 s at the
// latest, wherever within the check period the last packet fell.
TEST_F(LivenessMonitorTest, SilenceBecomesDisconnectedWithinBounds) {
    for (int offset : {0, 1, 100, 249}) {
        SCOPED_TRACE(offset);
        monitor.start();
        changes.clear();
        clock.advance(offset);
        monitor.trafficReceived();
        clock.advance(2999);
        EXPECT_TRUE(changes.empty());
        EXPECT_EQ(monitor.state(), State::Connected);
        // 2999 + 251 = 3250 ms after the packet, the latest moment the 250 ms check may notice the
        // silence.
        clock.advance(251);
        EXPECT_EQ(changes, std::vector<State>{State::Disconnected});
        monitor.stop();
    }
}

TEST_F(LivenessMonitorTest, TrafficKeepsItConnectedAndBringsItBackAtOnce) {
    monitor.start();
    for (int i = 0; i < 20; ++i) {
        clock.advance(2500);
        monitor.trafficReceived();
    }
    EXPECT_TRUE(changes.empty());
    clock.advance(4000);
    ASSERT_EQ(monitor.state(), State::Disconnected);
    monitor.trafficReceived();
    EXPECT_EQ(monitor.state(), State::Connected);
    EXPECT_EQ(changes, (std::vector<State>{State::Disconnected, State::Connected}));
}

TEST_F(LivenessMonitorTest, LongSilenceEndsInFailedAndTrafficStillRecovers) {
    monitor.start();
    // 29 s of silence is past the 3 s limit but short of the 30 s one; 30.25 s is past it whatever
    // the check phase.
    clock.advance(29'000);
    EXPECT_EQ(monitor.state(), State::Disconnected);
    clock.advance(1'250);
    EXPECT_EQ(monitor.state(), State::Failed);
    // Over the whole 90.25 s the clock crosses 90 one-second heartbeat ticks, which with the one
    // at start gives the count below.
    clock.advance(60'000);
    EXPECT_EQ(changes, (std::vector<State>{State::Disconnected, State::Failed}));
    // Heartbeats keep going so the peer hears us as soon as the path returns.
    EXPECT_EQ(heartbeats, 1 + 90);
    monitor.trafficReceived();
    EXPECT_EQ(monitor.state(), State::Connected);
}

TEST_F(LivenessMonitorTest, TrafficBeforeStartOrAfterStopIsIgnored) {
    monitor.trafficReceived();
    EXPECT_FALSE(monitor.running());
    monitor.start();
    clock.advance(3500);
    monitor.stop();
    ASSERT_EQ(monitor.state(), State::Disconnected);
    // Stopping keeps the last state, and traffic arriving while stopped does not change it.
    monitor.trafficReceived();
    EXPECT_EQ(monitor.state(), State::Disconnected);
    // A restart counts silence from the restart.
    monitor.start();
    EXPECT_EQ(monitor.state(), State::Connected);
    clock.advance(2900);
    EXPECT_EQ(monitor.state(), State::Connected);
}

}  // namespace
}  // namespace pellory::webrtc::link
