// The runner behind the viewer's capture and display requests: a burst costs
// one job at once and one more per interval, the latest request wins, and a
// slow job is never overlapped by the next.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "log_capture.h"
#include "manual_clock.h"
#include "services/session/latest_request_runner.h"
#include "services/signaling/completion.h"

using namespace std::chrono_literals;

namespace pellory::test {
namespace {

constexpr Millis kInterval{250};

class LatestRequestRunnerTest : public ::testing::Test {
protected:
    // A job that records its number when it starts and, when `hold` is set,
    // finishes only when the test completes `held`.
    LatestRequestRunner::Job job(int number) {
        return [this, number]() -> QCoro::Task<> {
            return [](LatestRequestRunnerTest* self, int number) -> QCoro::Task<> {
                self->started.push_back(number);
                if (self->hold) {
                    auto gate = std::make_shared<Completion<bool>>();
                    self->held = gate;
                    co_await *gate;
                }
                if (self->failNext) {
                    self->failNext = false;
                    throw std::runtime_error("capture unavailable");
                }
            }(this, number);
        };
    }

    ManualClock clock;
    std::vector<int> started;
    bool hold = false;
    bool failNext = false;
    std::shared_ptr<Completion<bool>> held;
    std::unique_ptr<LatestRequestRunner> runner =
        std::make_unique<LatestRequestRunner>(clock, kInterval, QStringLiteral("recapture"));
};

TEST_F(LatestRequestRunnerTest, BurstRunsTheFirstAtOnceAndOnlyTheLatestAfterTheInterval) {
    for (int i = 1; i <= 100; ++i) runner->request(job(i));
    EXPECT_EQ(started, std::vector<int>{1});
    EXPECT_TRUE(runner->hasWaiting());
    clock.advance(kInterval - 1ms);
    EXPECT_EQ(started, std::vector<int>{1}) << "nothing more inside the interval";
    clock.advance(1ms);
    EXPECT_EQ(started, (std::vector<int>{1, 100}));
    EXPECT_FALSE(runner->hasWaiting());

    // A burst spread over time: one job per interval, each the latest so far.
    for (int i = 101; i <= 130; ++i) {
        runner->request(job(i));
        clock.advance(25ms);
    }
    EXPECT_EQ(started, (std::vector<int>{1, 100, 110, 120, 130}));

    // Once an interval passed with nothing asked, a request runs at once.
    clock.advance(kInterval);
    EXPECT_FALSE(runner->busy());
    runner->request(job(200));
    EXPECT_EQ(started.back(), 200);
}

TEST_F(LatestRequestRunnerTest, SlowJobIsNotOverlappedAndTheLatestRunsWhenItEnds) {
    hold = true;
    runner->request(job(1));
    runner->request(job(2));
    runner->request(job(3));
    clock.advance(kInterval * 4);
    EXPECT_EQ(started, std::vector<int>{1}) << "the running job is not overlapped";
    hold = false;
    held->complete(true);
    EXPECT_EQ(started, (std::vector<int>{1, 3}))
        << "its interval had passed: the latest runs at once";
    clock.advance(kInterval);
    EXPECT_FALSE(runner->busy());
}

TEST_F(LatestRequestRunnerTest, FailedJobIsLoggedAndTheNextOneRuns) {
    LogCapture log;
    failNext = true;
    runner->request(job(1));
    runner->request(job(2));
    ASSERT_EQ(log.matching(QStringLiteral("Pellory: recapture failed: capture unavailable")).size(),
              1);
    clock.advance(kInterval);
    EXPECT_EQ(started, (std::vector<int>{1, 2}));
}

TEST_F(LatestRequestRunnerTest, ClearedOrDestroyedRunnerStartsNothingMore) {
    runner->request(job(1));
    runner->request(job(2));
    runner->clear();
    clock.advance(kInterval * 2);
    EXPECT_EQ(started, std::vector<int>{1});

    runner->request(job(3));
    runner->request(job(4));
    runner.reset();
    clock.advance(kInterval * 2);
    EXPECT_EQ(started, (std::vector<int>{1, 3}));
}

}  // namespace
}  // namespace pellory::test
