/*
 * Exercises DirectionShaper, which gives each packet passed to offer(time, bytes) a verdict and a
 * departure time according to its Shape: rate, delay, jitter, loss models, queue bounds and
 * reordering. The tests pass explicit arrival times and compare departures with values worked out
 * from the rate. They also count tail drops against byte and time bounds, and measure jitter
 * spread and ordering over many packets. Loss share and run length are checked against
 * expectedLoss over a million packets, with the shaper's counters agreeing with the losses seen.
 */
#include "path_shaper.h"

#include <vector>

#include <gtest/gtest.h>

namespace pellory::test::path {
namespace {

using namespace std::chrono_literals;
using Time = DirectionShaper::Time;
using Verdict = DirectionShaper::Verdict;

// At 8 Mbit/s a byte takes a microsecond on the wire.
constexpr std::uint64_t k8Mbit = 8'000'000;

// Fields other than rate and delay keep their Shape defaults.
Shape rateShape(std::uint64_t rate, std::chrono::microseconds delay = 0us) {
    Shape shape;
    shape.rate = rate;
    shape.delay = delay;
    return shape;
}

// 1000 bytes at 8 Mbit/s take 1 ms. The first packet finishes at 1 ms and leaves at 11 ms after
// the 10 ms delay; the next two queue behind it, finishing at 2 and 3 ms. At 50 ms the link is
// idle, so the packet finishes at 51 ms and leaves at 61 ms.
TEST(PathShaper, PacketsLeaveOneAfterAnotherAtTheRateThenTheDelay) {
    DirectionShaper shaper(1);
    shaper.setShape(rateShape(k8Mbit, 10ms));
    std::vector<Time> departures;
    for (int i = 0; i < 3; ++i) departures.push_back(shaper.offer(Time(0), 1000).departure);
    EXPECT_EQ(departures, (std::vector<Time>{11ms, 12ms, 13ms}));
    // An idle link starts afresh: no credit saved up while idle.
    EXPECT_EQ(shaper.offer(Time(50ms), 1000).departure, 61ms);
}

TEST(PathShaper, WithoutARateOnlyTheDelayCounts) {
    DirectionShaper shaper(1);
    shaper.setShape(rateShape(0, 300us));
    // A rate of 0 adds no serialisation time, so every packet leaves at 5 ms plus 300 us and
    // nothing queues.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(shaper.offer(Time(5ms), 1500).departure, 5300us);
    EXPECT_EQ(shaper.counters().droppedQueue, 0u);
}

// One queue bound to test: the accepted count is what the byte and time bounds together allow.
struct QueueCase {
    const char* name;
    std::uint32_t queueBytes;
    std::chrono::milliseconds queueTime;
    int accepted;  // of ten 1000-byte packets arriving at once
};

void PrintTo(const QueueCase& c, std::ostream* out) { *out << c.name; }

class PathShaperQueue : public ::testing::TestWithParam<QueueCase> {};

// Each 1000-byte packet takes 1 ms at this rate. In the Time case four fill 4 ms, in the Bytes
// case three fill 3000 bytes, and in the Tiny case only the first fits; the rest are counted as
// queue drops.
TEST_P(PathShaperQueue, DropsTheTailBeyondTheBound) {
    Shape shape = rateShape(k8Mbit);
    shape.queueBytes = GetParam().queueBytes;
    shape.queueTime = GetParam().queueTime;
    DirectionShaper shaper(1);
    shaper.setShape(shape);
    int accepted = 0;
    for (int i = 0; i < 10; ++i)
        if (shaper.offer(Time(0), 1000).verdict == Verdict::Pass) ++accepted;
    EXPECT_EQ(accepted, GetParam().accepted);
    EXPECT_EQ(shaper.counters().droppedQueue, static_cast<std::uint64_t>(10 - accepted));
    // Once the link has drained two packets' worth, two more fit.
    int later = 0;
    for (int i = 0; i < 5; ++i)
        if (shaper.offer(Time(2ms), 1000).verdict == Verdict::Pass) ++later;
    // By 2 ms two packets have left the link. For Tiny the single packet is already gone, and only
    // one new packet fits the empty queue, so min gives 1.
    EXPECT_EQ(later, std::min(2, accepted));
}

INSTANTIATE_TEST_SUITE_P(Bounds, PathShaperQueue,
                         ::testing::Values(QueueCase{"Time", 0, 4ms, 4},
                                           QueueCase{"Bytes", 3000, 100ms, 3},
                                           // A packet bigger than the bound
                                           // still fits an empty queue.
                                           QueueCase{"Tiny", 10, 100ms, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first packet keeps its 1 ms departure. The second needs 4 ms at a quarter of the rate and
// starts after the first, so it leaves at 5 ms.
TEST(PathShaper, ARateChangeLeavesAcceptedPacketsAlone) {
    DirectionShaper shaper(1);
    shaper.setShape(rateShape(k8Mbit));
    EXPECT_EQ(shaper.offer(Time(0), 1000).departure, 1ms);
    shaper.setShape(rateShape(k8Mbit / 4));
    // Behind the first packet, at a quarter of the rate.
    EXPECT_EQ(shaper.offer(Time(0), 1000).departure, 5ms);
}

// Packets sent 100 ms apart never queue, so each departure minus its send time is the jittered
// delay alone. The extremes must come within 1 ms of 10 and 50 ms, and the mean within 0.5 ms of
// 30.
TEST(PathShaper, JitterSpreadsDelaysButKeepsTheOrder) {
    Shape shape = rateShape(0, 30ms);
    shape.jitter = 20ms;
    DirectionShaper shaper(7);
    shaper.setShape(shape);
    // Far apart: each packet gets its own delay within 30 ± 20 ms.
    Time sum{0}, low = Time::max(), high = Time::min();
    for (int i = 0; i < 10000; ++i) {
        const Time sent = i * 100ms;
        const Time delay = shaper.offer(sent, 100).departure - sent;
        sum += delay;
        low = std::min(low, delay);
        high = std::max(high, delay);
    }
    EXPECT_GE(low, 10ms);
    EXPECT_LE(high, 50ms);
    EXPECT_LT(low, 11ms);
    EXPECT_GT(high, 49ms);
    const double meanMs = std::chrono::duration<double, std::milli>(sum / 10000).count();
    EXPECT_NEAR(meanMs, 30, 0.5);

    // Close together: never reordered unless asked.
    for (bool reorder : {false, true}) {
        shape.reorder = reorder;
        DirectionShaper close(7);
        close.setShape(shape);
        int inversions = 0;
        Time last{0};
        for (int i = 0; i < 1000; ++i) {
            const Time departure = close.offer(i * 1ms, 100).departure;
            if (departure < last) ++inversions;
            last = departure;
        }
        if (reorder) {
            EXPECT_GT(inversions, 100);
        } else {
            EXPECT_EQ(inversions, 0);
        }
    }
}

struct LossCase {
    const char* name;
    Shape shape;
    double meanRun;  // expected packets per run of losses
};

void PrintTo(const LossCase& c, std::ostream* out) { *out << c.name; }

class PathShaperLoss : public ::testing::TestWithParam<LossCase> {};

// No rate is set, so nothing queues and every loss comes from the loss model. A run starts at a
// lost packet whose predecessor passed, so lost divided by runs is the mean run length. The 1e-6
// keeps the tolerance above zero for the None case.
TEST_P(PathShaperLoss, LosesTheShareAndRunLengthOfTheModel) {
    const Shape& shape = GetParam().shape;
    DirectionShaper shaper(42);
    shaper.setShape(shape);
    constexpr int kPackets = 1'000'000;
    int lost = 0, runs = 0;
    bool previousLost = false;
    for (int i = 0; i < kPackets; ++i) {
        const bool isLost = shaper.offer(i * 1ms, 100).verdict != Verdict::Pass;
        lost += isLost;
        runs += isLost && !previousLost;
        previousLost = isLost;
    }
    const double share = static_cast<double>(lost) / kPackets;
    EXPECT_NEAR(share, expectedLoss(shape), expectedLoss(shape) * 0.05 + 1e-6);
    if (lost > 0) {
        EXPECT_NEAR(static_cast<double>(lost) / runs, GetParam().meanRun, 0.1 * GetParam().meanRun);
    }
    const auto& c = shaper.counters();
    EXPECT_EQ(c.lostRandom + c.lostBurst, static_cast<std::uint64_t>(lost));
    EXPECT_EQ(c.droppedQueue, 0u);
}

Shape withLoss(double loss) {
    Shape shape;
    shape.loss = loss;
    return shape;
}

Shape withBursts(double average, double meanBurst) {
    Shape shape;
    shape.burst = burstyLoss(average, meanBurst);
    return shape;
}

INSTANTIATE_TEST_SUITE_P(
    Models, PathShaperLoss,
    ::testing::Values(LossCase{"None", Shape{}, 0}, LossCase{"Random1", withLoss(0.01), 1.0101},
                      LossCase{"Random05", withLoss(0.005), 1.005},
                      LossCase{"Bursts3of4", withBursts(0.03, 4), 4},
                      LossCase{"Table_burst3", kBurst3.stages.front().down, 4}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellory::test::path
