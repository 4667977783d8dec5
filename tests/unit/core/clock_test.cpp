/*
 * Checks the Clock implementations and the test helpers built on them. ManualClock runs timers and
 * coroutine sleeps only when advance moves its time, so due callbacks fire deterministically.
 * SystemClock is driven by a real Qt event loop. Destroying or reassigning a TimerHandle cancels
 * its timer, and runTask and runInBackground drive coroutines to completion or report their
 * failures.
 */
#include <gtest/gtest.h>

#include <QtGlobal>

#include <string>
#include <vector>

#include "core/background.h"
#include "base/system_clock.h"
#include "manual_clock.h"
#include "run_task.h"

using namespace std::chrono_literals;
using pellory::Clock;
using pellory::Millis;
using pellory::TimerHandle;
using pellory::test::ManualClock;
using pellory::test::TaskProbe;

TEST(ManualClock, FiresDueCallbacksInTimeOrderWithTheirOwnNow) {
    ManualClock clock;
    const auto start = clock.nowMs();
    std::vector<std::pair<std::string, std::int64_t>> fired;
    auto late = clock.singleShot(300ms, [&] { fired.emplace_back("late", clock.nowMs() - start); });
    auto early = clock.singleShot(100ms, [&] { fired.emplace_back("early", clock.nowMs() - start); });
    auto tie = clock.singleShot(100ms, [&] { fired.emplace_back("tie", clock.nowMs() - start); });

    // Both 100 ms timers fire in the order they were set, and each callback sees nowMs at its own
    // due time rather than 250.
    clock.advance(250ms);
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0], std::make_pair(std::string("early"), std::int64_t{100}));
    EXPECT_EQ(fired[1], std::make_pair(std::string("tie"), std::int64_t{100}));
    EXPECT_EQ(clock.nowMs() - start, 250);
    EXPECT_FALSE(early.active());
    EXPECT_TRUE(late.active());

    clock.advance(50ms);
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[2].second, 300);
}

TEST(ManualClock, CallbacksScheduledDuringAdvanceFireInTheSameAdvance) {
    ManualClock clock;
    std::vector<std::int64_t> at;
    const auto start = clock.nowMs();
    TimerHandle second;
    auto first = clock.singleShot(10ms, [&] {
        at.push_back(clock.nowMs() - start);
        second = clock.singleShot(15ms, [&] { at.push_back(clock.nowMs() - start); });
    });
    // The nested timer is due at 10 + 15 = 25 ms, inside the 30 ms advance, so it fires before
    // advance returns.
    clock.advance(30ms);
    EXPECT_EQ(at, (std::vector<std::int64_t>{10, 25}));
}

TEST(ManualClock, PeriodicRepeatsUntilCancelledAndHandlesCancelOnDestruction) {
    ManualClock clock;
    int ticks = 0;
    auto tick = clock.periodic(15000ms, [&] { ++ticks; });
    // Ticks fall at 15000 and 30000 ms, and the third, at 45000 ms, needs one more millisecond.
    clock.advance(44999ms);
    EXPECT_EQ(ticks, 2);
    clock.advance(1ms);
    EXPECT_EQ(ticks, 3);
    tick.cancel();
    clock.advance(60000ms);
    EXPECT_EQ(ticks, 3);

    // The handle below is destroyed at the end of its block, cancelling its timer and leaving
    // nothing pending.
    int fired = 0;
    { auto dropped = clock.singleShot(5ms, [&] { ++fired; }); }
    clock.advance(10ms);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(ManualClock, MovedHandleCancelsWhatItReplaced) {
    ManualClock clock;
    int a = 0, b = 0;
    auto handle = clock.singleShot(5ms, [&] { ++a; });
    // Assigning over the handle cancels the first timer, so only b counts.
    handle = clock.singleShot(5ms, [&] { ++b; });
    clock.advance(5ms);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
}

namespace {
QCoro::Task<int> sleepThenAnswer(Clock& clock) {
    co_await clock.sleep(120000ms);
    co_return 42;
}
QCoro::Task<int> sleepThenAnswerShort(Clock& clock) {
    co_await clock.sleep(5ms);
    co_return 7;
}
QCoro::Task<> throwsAfterSleep(Clock& clock) {
    co_await clock.sleep(10ms);
    throw std::runtime_error("boom");
}
}  // namespace

TEST(ManualClock, AwaitableSleepResumesOnlyWhenTimeReachesIt) {
    ManualClock clock;
    TaskProbe<int> probe(sleepThenAnswer(clock));
    clock.advance(119999ms);
    EXPECT_FALSE(probe.done());
    clock.advance(1ms);
    ASSERT_TRUE(probe.done());
    EXPECT_EQ(probe.get(), 42);
}

TEST(RunTask, ReturnsValuesRethrowsErrorsAndTimesOut) {
    pellory::SystemClock clock;
    EXPECT_EQ(pellory::test::runTask(sleepThenAnswerShort(clock)), 7);
    EXPECT_THROW(pellory::test::runTask(throwsAfterSleep(clock)), std::runtime_error);
    try {
        // The two-minute sleep on a real clock cannot finish within 50 ms, so runTask must raise
        // its time-out error.
        pellory::test::runTask(sleepThenAnswer(clock), 50ms);
        FAIL() << "expected a time-out";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task did not finish in time");
    }
}

TEST(SystemClock, PeriodicTimerFiresRepeatedlyAndStopsWhenCancelled) {
    pellory::SystemClock clock;
    int ticks = 0;
    QEventLoop loop;
    TimerHandle tick = clock.periodic(5ms, [&] {
        if (++ticks == 3) {
            // Cancelling inside the callback stops further ticks, and the 2000 ms single shot only
            // ends the loop if three ticks never arrive.
            tick.cancel();
            loop.quit();
        }
    });
    QTimer::singleShot(2000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(tick.active());
}

namespace {
// Kept at namespace scope because the message handler is a plain function that cannot capture.
QStringList captured;
void captureMessages(QtMsgType, const QMessageLogContext&, const QString& msg) { captured << msg; }
}  // namespace

TEST(RunInBackground, LogsAFailureWithWhatFailed) {
    ManualClock clock;
    captured.clear();
    auto previous = qInstallMessageHandler(captureMessages);
    pellory::runInBackground(QStringLiteral("control send"), throwsAfterSleep(clock));
    // Nothing is logged yet, because the task throws only after its 10 ms sleep on the manual
    // clock.
    EXPECT_TRUE(captured.isEmpty());
    clock.advance(10ms);
    // Restoring the handler before the asserts keeps a failing ASSERT from leaving captureMessages
    // installed.
    qInstallMessageHandler(previous);
    ASSERT_EQ(captured.size(), 1);
    EXPECT_EQ(captured.front(), QStringLiteral("Pellory: control send failed: boom"));
}
