#include "link/ack_tracker.h"

#include <gtest/gtest.h>

#include <vector>

#include "manual_clock.h"

namespace pellory::webrtc::link {
namespace {

class AckTrackerTest : public ::testing::Test {
protected:
    test::ManualClock clock;
    std::vector<ConsumedTotals> acks;
    AckTracker tracker{clock, AckOptions{16384, Millis(20)},
                       [this](const ConsumedTotals& t) { acks.push_back(t); }};
};

TEST_F(AckTrackerTest, BulkIsAcknowledgedAtOnceWithCumulativeTotals) {
    tracker.consumed("pel-control", 32'000);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].at("pel-control"), 1u);
    tracker.consumed("pel-control", 32'000);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[1].at("pel-control"), 2u);
    clock.advance(100);
    EXPECT_EQ(acks.size(), 2u);  // nothing left to acknowledge
}

TEST_F(AckTrackerTest, SmallMessagesAreCoalescedIntoOneDelayedAcknowledgement) {
    for (int i = 0; i < 10; ++i) tracker.consumed("pel-events", 50);
    tracker.consumed("pel-control", 30);
    EXPECT_TRUE(acks.empty());
    clock.advance(19);
    EXPECT_TRUE(acks.empty());
    clock.advance(1);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0], (ConsumedTotals{{"pel-control", 1}, {"pel-events", 10}}));
    EXPECT_EQ(tracker.totals(), acks[0]);
}

TEST_F(AckTrackerTest, ReachingTheStepFlushesAPendingDelayedAcknowledgement) {
    tracker.consumed("pel-control", 100);
    tracker.consumed("pel-control", 16'300);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].at("pel-control"), 2u);
    clock.advance(50);
    EXPECT_EQ(acks.size(), 1u);
    EXPECT_EQ(clock.pendingTimers(), 0);
}

}  // namespace
}  // namespace pellory::webrtc::link
