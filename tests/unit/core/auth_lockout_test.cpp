/*
 * Exercises per-peer and global password lockout against a manually advanced clock. Each test
 * builds a fresh AuthLockout on its own ManualClock, records failures and successes by peer name,
 * and reads lockedFor, which gives the remaining lock time or nullopt.
 */
#include <gtest/gtest.h>

#include "core/auth_lockout.h"
#include "manual_clock.h"

using namespace std::chrono_literals;
using pellory::AuthLockout;
using pellory::Millis;
using pellory::test::ManualClock;

namespace {

TEST(AuthLockout, FourFailuresAreFreeThenLocksGrowToThirtyMinutes) {
    ManualClock clock;
    AuthLockout lockout(clock);
    for (int i = 0; i < 4; ++i) {
        lockout.recordFailure("peer");
        EXPECT_EQ(lockout.lockedFor("peer"), std::nullopt) << "failure " << i + 1;
    }
    // Each further failure, made right after the previous lock ran out.
    const std::int64_t expectedSeconds[] = {60, 120, 240, 480, 960, 1800, 1800, 1800};
    // The lock starts at 60 s and doubles until 1920 s would pass the thirty-minute cap, so the
    // last three stay at 1800 s.
    for (std::int64_t seconds : expectedSeconds) {
        lockout.recordFailure("peer");
        EXPECT_EQ(lockout.lockedFor("peer"), Millis(seconds * 1000));
        // Stopping one millisecond short leaves exactly 1 ms, and the next millisecond ends the
        // lock.
        clock.advance(Millis(seconds * 1000 - 1));
        EXPECT_EQ(lockout.lockedFor("peer"), Millis(1));
        clock.advance(1ms);
        EXPECT_EQ(lockout.lockedFor("peer"), std::nullopt);
        // Twelve failures in all stay below the global threshold of twenty, so other names are
        // never locked.
        EXPECT_EQ(lockout.lockedFor("other"), std::nullopt);
    }
}

TEST(AuthLockout, RemainingTimeDuringTheFirstLockThenNextFailureLocksAtOnce) {
    ManualClock clock;
    AuthLockout lockout(clock);
    for (int i = 0; i < 5; ++i) lockout.recordFailure("peer");
    clock.advance(20s);
    EXPECT_EQ(lockout.lockedFor("peer"), Millis(40s));
    clock.advance(40s);
    EXPECT_EQ(lockout.lockedFor("peer"), std::nullopt);
    // The failure count survives the lock running out, so the sixth failure locks at once for the
    // doubled 120 s.
    lockout.recordFailure("peer");
    EXPECT_EQ(lockout.lockedFor("peer"), Millis(120s));
}

TEST(AuthLockout, SuccessForgetsThePeer) {
    ManualClock clock;
    AuthLockout lockout(clock);
    for (int i = 0; i < 6; ++i) lockout.recordFailure("peer");
    EXPECT_TRUE(lockout.lockedFor("peer").has_value());
    lockout.recordSuccess("peer");
    EXPECT_EQ(lockout.lockedFor("peer"), std::nullopt);
    // After a success the count restarts, so four failures are free again.
    for (int i = 0; i < 4; ++i) lockout.recordFailure("peer");
    EXPECT_EQ(lockout.lockedFor("peer"), std::nullopt);
}

TEST(AuthLockout, TwentyFailuresFromManyPeersWithinTenMinutesLockEveryone) {
    ManualClock clock;
    AuthLockout lockout(clock);
    for (int i = 0; i < 19; ++i) {
        lockout.recordFailure(QString("peer%1").arg(i));
        clock.advance(30s);  // 19 failures over 9.5 minutes
    }
    // The 19th failure came at 540 s and the clock reads 570 s, so the first failure, made at 0 s,
    // is still inside the ten-minute window for the 20th below.
    EXPECT_EQ(lockout.lockedFor("anyone"), std::nullopt);
    lockout.recordFailure("peer19");
    // The global lock applies to every name, including ones that never failed.
    EXPECT_EQ(lockout.lockedFor("anyone"), Millis(600s));
    EXPECT_EQ(lockout.lockedFor("peer3"), Millis(600s));
    clock.advance(600s);
    EXPECT_EQ(lockout.lockedFor("anyone"), std::nullopt);
    // The recent-failure list was cleared: one more failure is not a 21st.
    lockout.recordFailure("peer20");
    EXPECT_EQ(lockout.lockedFor("anyone"), std::nullopt);
}

TEST(AuthLockout, FailuresOlderThanTenMinutesDoNotCount) {
    ManualClock clock;
    AuthLockout lockout(clock);
    for (int i = 0; i < 19; ++i) lockout.recordFailure(QString("p%1").arg(i));
    // All 19 failures sit at 0 s, so one millisecond past ten minutes none counts and the late one
    // stands alone.
    clock.advance(600001ms);
    lockout.recordFailure("late");
    EXPECT_EQ(lockout.lockedFor("late"), std::nullopt);
}

TEST(AuthLockout, TheLongerOfPeerAndGlobalLockApplies) {
    ManualClock clock;
    AuthLockout lockout(clock);
    for (int i = 0; i < 11; ++i) lockout.recordFailure("bad");  // 30 min personal lock
    for (int i = 0; i < 9; ++i) lockout.recordFailure(QString("p%1").arg(i));  // 20th: global
    // The 10th failure of bad reached the 1800 s cap and no time has passed, so it outlasts the
    // 600 s global lock that p1 gets.
    EXPECT_EQ(lockout.lockedFor("bad"), Millis(1800s));
    EXPECT_EQ(lockout.lockedFor("p1"), Millis(600s));
}

TEST(AuthLockout, ReasonNamesWholeMinutesRoundedUp) {
    const std::pair<Millis, const char*> cases[] = {
        {61s, "2 minutes"}, {30s, "1 minute."},    {60s, "1 minute."},
        {0s, "1 minute."},  {1800s, "30 minutes"}, {Millis(10'000'000'000), "1000 minutes"},
    };
    // 61 s rounds up to 2 minutes, while 0 s and 30 s still read as 1 minute.
    for (const auto& [duration, words] : cases) {
        const QString text = AuthLockout::reasonFor(duration);
        EXPECT_TRUE(
            text.startsWith("Too many failed password attempts. Unattended access is "
                            "locked; try again in "))
            << text.toStdString();
        EXPECT_TRUE(text.contains(words)) << text.toStdString();
        EXPECT_TRUE(text.endsWith(".")) << text.toStdString();
    }
    EXPECT_EQ(AuthLockout::reasonFor(61s),
              "Too many failed password attempts. Unattended access is locked; try again in 2 "
              "minutes.");
}

}  // namespace
