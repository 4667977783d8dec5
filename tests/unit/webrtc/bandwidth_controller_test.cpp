/*
 * Runs BandwidthController against the BottleneckLink test path for each case in the table. Every
 * traced target must stay inside the preset's bounds and start at its start rate. Each case's
 * expectations are then checked over inclusive time windows of the trace. Further tests call the
 * controller directly for bound changes, for silence while idle versus after sending, and for
 * steering by receiver reports alone. A last test checks that DelayTrend classifies a growing,
 * steady or shrinking one-way delay.
 */
#include "congestion/bandwidth_controller.h"
#include "congestion/delay_trend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "bottleneck_link.h"

namespace pellory::webrtc {
namespace {

using test::BottleneckLink;
using test::LinkModel;
using test::Trace;
using test::TraceSample;

// The shipped presets' bounds (speed, balanced, quality).
constexpr BitrateBounds kSpeed{800, 2000, 3500};
// Field order is minimum, start, maximum; the balanced controller starts at 4000 and the quality
// one at 8000.
constexpr BitrateBounds kBalanced{1500, 4000, 6000};
constexpr BitrateBounds kQuality{3000, 8000, 15000};

// The kind of check that check() applies to one time window of a trace.
enum class What {
    TargetEvery,    // every target in the window within [low, high] kbps
    TargetMean,     // the mean target in the window within [low, high] kbps
    QueueMsEvery,   // every queueing delay in the window at most `high` ms
    LimitedEvery,   // networkLimited() at every sample
    UnlimitedEvery  // !networkLimited() at every sample
};

// The window [fromMs, toMs] includes both ends. Target checks use both low and high, the queue
// check uses only high, and the two limited checks use neither.
struct Expect {
    What what;
    std::int64_t fromMs;
    std::int64_t toMs;
    int low = 0;
    int high = 0;
};

// With expectNoLoss set, the link must lose no packet, neither in its queue nor at random.
struct Case {
    std::string name;
    BitrateBounds bounds;
    LinkModel link;
    std::int64_t durationMs;
    std::vector<Expect> expects;
    bool expectNoLoss = false;
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Failure text for one sample; the queue delay is cut to whole milliseconds.
std::string describe(const TraceSample& s) {
    return "at " + std::to_string(s.atMs) + " ms: target " + std::to_string(s.targetKbps) +
           " kbps, capacity " + std::to_string(s.capacityKbps) + " kbps, queue " +
           std::to_string(static_cast<int>(s.queueDelayMs)) + " ms" +
           (s.networkLimited ? ", limited" : "");
}

// The ASSERT on an empty window leaves only check(), so the remaining expectations of the case
// still run.
void check(const Trace& trace, const Expect& e) {
    std::vector<TraceSample> window;
    for (const TraceSample& s : trace.samples) {
        if (s.atMs >= e.fromMs && s.atMs <= e.toMs) window.push_back(s);
    }
    ASSERT_FALSE(window.empty()) << "no samples in " << e.fromMs << ".." << e.toMs;
    switch (e.what) {
        case What::TargetEvery:
            for (const TraceSample& s : window) {
                EXPECT_GE(s.targetKbps, e.low) << describe(s);
                EXPECT_LE(s.targetKbps, e.high) << describe(s);
            }
            break;
        case What::TargetMean: {
            double sum = 0.0;
            for (const TraceSample& s : window) sum += s.targetKbps;
            // Every sample counts once, so the mean is over samples, not over time.
            const double mean = sum / static_cast<double>(window.size());
            EXPECT_GE(mean, e.low) << "mean over " << e.fromMs << ".." << e.toMs;
            EXPECT_LE(mean, e.high) << "mean over " << e.fromMs << ".." << e.toMs;
            break;
        }
        case What::QueueMsEvery:
            for (const TraceSample& s : window) EXPECT_LE(s.queueDelayMs, e.high) << describe(s);
            break;
        case What::LimitedEvery:
            for (const TraceSample& s : window) EXPECT_TRUE(s.networkLimited) << describe(s);
            break;
        case What::UnlimitedEvery:
            for (const TraceSample& s : window) EXPECT_FALSE(s.networkLimited) << describe(s);
            break;
    }
}

// Capacity is a list of (from ms, kbps) steps, such as {{0, 5000}, {20000, 2000}} for a drop at 20
// s; the other link settings keep their defaults.
LinkModel link(std::vector<std::pair<std::int64_t, int>> capacity) {
    LinkModel m;
    m.capacity = std::move(capacity);
    return m;
}

LinkModel withLoss(LinkModel m, double loss) {
    m.randomLoss = loss;
    return m;
}

LinkModel withJitter(LinkModel m, std::int64_t jitterMs) {
    m.jitterMs = jitterMs;
    return m;
}

// The cases built with this expect no packet lost at all, so a queue limit of 0 must never drop.
LinkModel withUnboundedQueue(LinkModel m) {
    m.maxQueueMs = 0;
    return m;
}

// A resume time of nullopt means feedback never comes back for the rest of the run.
LinkModel withFeedbackGap(LinkModel m, std::int64_t stopsAtMs,
                          std::optional<std::int64_t> resumesAtMs) {
    m.feedbackStopsAtMs = stopsAtMs;
    m.feedbackResumesAtMs = resumesAtMs;
    return m;
}

// For example, on a steady 3000 kbps link below the balanced maximum of 6000, the mean target from
// 15 s must be 2100–3000 kbps, with queueing under 100 ms. A link faster than the preset pins the
// target at the 6000 maximum and never counts as limited. A 500 kbps link holds the speed preset
// at its 800 minimum.
std::vector<Case> cases() {
    using W = What;
    return {
        {"StableLinkBelowTheMaximum",
         kBalanced,
         link({{0, 3000}}),
         40000,
         {{W::TargetMean, 15000, 40000, 2100, 3000},
          {W::TargetEvery, 15000, 40000, 1800, 3300},
          {W::QueueMsEvery, 15000, 40000, 0, 100},
          {W::LimitedEvery, 15000, 40000}}},
        {"StableFastLinkQualityPreset",
         kQuality,
         link({{0, 10000}}),
         40000,
         {{W::TargetMean, 15000, 40000, 7000, 10000},
          {W::TargetEvery, 15000, 40000, 6000, 11000},
          {W::QueueMsEvery, 15000, 40000, 0, 100}}},
        {"LinkFasterThanThePresetRunsAtTheMaximum",
         kBalanced,
         link({{0, 20000}}),
         20000,
         {{W::TargetEvery, 10000, 20000, 6000, 6000}, {W::UnlimitedEvery, 0, 20000}}},
        {"LinkSlowerThanThePresetMinimumStaysAtTheMinimum",
         kSpeed,
         link({{0, 500}}),
         20000,
         {{W::TargetEvery, 10000, 20000, 800, 800}}},
        {"StepDownBalanced",
         kBalanced,
         link({{0, 5000}, {20000, 2000}}),
         40000,
         {{W::TargetEvery, 21000, 23000, 1500, 2000},
          {W::TargetMean, 25000, 40000, 1500, 2000},
          {W::QueueMsEvery, 25000, 40000, 0, 100},
          {W::LimitedEvery, 21000, 40000}}},
        {"StepDownQuality",
         kQuality,
         link({{0, 12000}, {20000, 4000}}),
         40000,
         {{W::TargetEvery, 21000, 23000, 3000, 4000}, {W::TargetMean, 25000, 40000, 3000, 4000}}},
        {"StepUpProbesBack",
         kBalanced,
         link({{0, 2000}, {20000, 5000}}),
         40000,
         {{W::TargetMean, 10000, 20000, 1500, 2000}, {W::TargetEvery, 35000, 40000, 3500, 5500}}},
        {"OnePercentRandomLossKeepsTheRate",
         kBalanced,
         withLoss(link({{0, 5000}}), 0.01),
         40000,
         {{W::TargetMean, 10000, 40000, 3500, 5000}, {W::TargetEvery, 20000, 40000, 3000, 5500}}},
        {"OnePercentRandomLossKeepsAHighRate",
         kQuality,
         withLoss(link({{0, 12000}}), 0.01),
         40000,
         {{W::TargetMean, 10000, 40000, 8400, 12000}}},
        {"FivePercentRandomLossDoesNotCollapse",
         kBalanced,
         withLoss(link({{0, 5000}}), 0.05),
         40000,
         {{W::TargetEvery, 10000, 40000, 2500, 5500}}},
        {"TwentyPercentRandomLossCuts",
         kBalanced,
         withLoss(link({{0, 5000}}), 0.20),
         20000,
         {{W::TargetEvery, 10000, 20000, 1500, 2500}, {W::LimitedEvery, 10000, 20000}}},
        {"JitteryPathKeepsTheRate",
         kBalanced,
         withJitter(link({{0, 5000}}), 30),
         40000,
         {{W::TargetMean, 10000, 40000, 3500, 5000}, {W::TargetEvery, 20000, 40000, 3000, 5500}}},
        {"QueueWithoutLossBringsTheRateDown",
         kBalanced,
         withUnboundedQueue(link({{0, 2500}})),
         30000,
         {{W::TargetEvery, 5000, 30000, 1500, 2750}, {W::QueueMsEvery, 10000, 30000, 0, 100}},
         true},
        {"QueueWithoutLossAfterAStepDown",
         kQuality,
         withUnboundedQueue(link({{0, 12000}, {15000, 5000}})),
         30000,
         {{W::TargetEvery, 16000, 30000, 3000, 5000}, {W::QueueMsEvery, 20000, 30000, 0, 100}},
         true},
        {"FeedbackThatStopsFallsToTheMinimum",
         kBalanced,
         withFeedbackGap(link({{0, 5000}}), 10000, std::nullopt),
         20000,
         {{W::TargetMean, 5000, 10000, 3500, 5000},
          {W::TargetEvery, 13000, 20000, 1500, 1500},
          {W::LimitedEvery, 13000, 20000}}},
        {"FeedbackThatReturnsClimbsBack",
         kBalanced,
         withFeedbackGap(link({{0, 5000}}), 10000, 15000),
         40000,
         {{W::TargetEvery, 13000, 15000, 1500, 1500}, {W::TargetEvery, 32000, 40000, 3500, 5500}}},
    };
}

// Each Case from cases() becomes one instance of FollowsThePath.
class BandwidthOnLink : public ::testing::TestWithParam<Case> {};

TEST_P(BandwidthOnLink, FollowsThePath) {
    const Case& c = GetParam();
    BandwidthController controller(c.bounds, 0);
    // Before any traffic the target is exactly the start rate of the bounds.
    ASSERT_EQ(controller.targetKbps(), c.bounds.startKbps);
    BottleneckLink path(c.link, controller);
    const Trace trace = path.run(c.durationMs);

    ASSERT_FALSE(trace.samples.empty());
    EXPECT_EQ(trace.samples.front().targetKbps, c.bounds.startKbps);
    // Every sample must lie within the bounds; ASSERT ends the case at the first one outside.
    for (const TraceSample& s : trace.samples) {
        ASSERT_GE(s.targetKbps, c.bounds.minKbps) << describe(s);
        ASSERT_LE(s.targetKbps, c.bounds.maxKbps) << describe(s);
    }
    if (c.expectNoLoss) {
        EXPECT_EQ(trace.packetsLostInQueue + trace.packetsLostAtRandom, 0);
    }
    for (const Expect& e : c.expects) check(trace, e);
}

// Instances are named after Case::name, so every name must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Traces, BandwidthOnLink, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return info.param.name;
                         });

// setBounds clamps the current target into the new range: 8000 drops to the balanced maximum of
// 6000, then to the speed maximum of 3500. A minimum of 5000 above it raises the target to 5000.
// Being clamped by a preset does not count as network-limited.
TEST(BandwidthController, PresetChangeKeepsTheEstimateWithinTheNewBounds) {
    BandwidthController controller(kQuality, 0);
    ASSERT_EQ(controller.targetKbps(), 8000);

    controller.setBounds(kBalanced, 10);
    EXPECT_EQ(controller.targetKbps(), 6000);
    EXPECT_FALSE(controller.networkLimited());

    controller.setBounds(kSpeed, 20);
    EXPECT_EQ(controller.targetKbps(), 3500);

    // A minimum above the estimate lifts it.
    controller.setBounds({5000, 6000, 9000}, 30);
    EXPECT_EQ(controller.targetKbps(), 5000);
    EXPECT_EQ(controller.bounds().maxKbps, 9000);
}

// A still screen sends nothing for seconds, and nothing comes back: that
// silence is no dead path, while silence after packets went out is.
TEST(BandwidthController, SilenceWhileIdleIsNoSignalButSilenceAfterSendingIs) {
    BandwidthController controller(kBalanced, 0);
    const std::vector<PacketFeedback> packets = {{0, 1000, 1200}, {5000, 6000, 1200}};
    controller.onTransportFeedback(50, packets);
    const int start = controller.targetKbps();
    // Ten seconds of onIdle calls with no further feedback leave the target and the limited flag
    // unchanged.
    for (std::int64_t t = 100; t <= 10'000; t += 100) controller.onIdle(t);
    EXPECT_EQ(controller.targetKbps(), start);
    EXPECT_FALSE(controller.networkLimited());

    // Sending resumes and nothing is acknowledged.
    for (std::int64_t t = 10'100; t <= 13'000; t += 100) controller.onTick(t);
    EXPECT_LT(controller.targetKbps(), start);
    EXPECT_TRUE(controller.networkLimited());
}

// Without transport feedback (a peer that did not negotiate it) the receiver
// reports alone steer the rate: only heavy loss cuts, and reports that come
// every two seconds are not mistaken for silence.
TEST(BandwidthController, ReceiverReportsAloneCutOnlyOnHeavyLoss) {
    struct ReportCase {
        double fractionLost;
        bool cuts;
    };
    for (const ReportCase rc :
         {ReportCase{0.0, false}, ReportCase{0.01, false}, ReportCase{0.05, false},
          ReportCase{0.15, true}, ReportCase{0.40, true}}) {
        SCOPED_TRACE(rc.fractionLost);
        BandwidthController controller(kBalanced, 0);
        for (std::int64_t ms = 0; ms <= 20000; ms += 100) {
            // One report every 2 s, at 1000, 3000, … ms, while ticks run every 100 ms.
            if (ms % 2000 == 1000) controller.onReceiverReport(ms, rc.fractionLost, 60.0);
            controller.onTick(ms);
        }
        if (rc.cuts) {
            // A cut means at most half the balanced start, 2000 kbps; between 5 % and 15 % loss
            // the behaviour switches from holding to cutting.
            EXPECT_LE(controller.targetKbps(), kBalanced.startKbps / 2);
            EXPECT_TRUE(controller.networkLimited());
        } else {
            EXPECT_GE(controller.targetKbps(), kBalanced.startKbps);
            // Reports 2 s apart must not count as a feedback timeout at 20 s.
            EXPECT_FALSE(controller.diagnostics(20000).feedbackTimedOut);
        }
    }
}

// The delay signal from packets sent every 6 ms (one group each) whose
// one-way delay grows, stays or shrinks by `slopeUsPerPacket` each.
TEST(DelayTrend, ReadsTheQueueFromSendAndArrivalTimes) {
    // Packets go every 6 ms, so a slope of 500 µs per packet grows the queue by 500 µs in each 6
    // ms step, and −500 shrinks it just as fast.
    struct SlopeCase {
        std::int64_t slopeUsPerPacket;
        DelaySignal expected;
    };
    for (const SlopeCase sc :
         {SlopeCase{0, DelaySignal::Normal}, SlopeCase{500, DelaySignal::Overuse},
          SlopeCase{-500, DelaySignal::Underuse}}) {
        SCOPED_TRACE(sc.slopeUsPerPacket);
        DelayTrend trend;
        std::int64_t delayUs = 200'000;
        for (int i = 0; i < 100; ++i) {
            const std::int64_t sendUs = i * 6000;
            // The receiver's clock has an arbitrary origin.
            trend.onPacket(sendUs / 1000 + 50, sendUs, 5'000'000'000 + sendUs + delayUs);
            // The delay changes after each packet, so the first one sees the 200 ms base delay.
            delayUs += sc.slopeUsPerPacket;
        }
        EXPECT_EQ(trend.signal(), sc.expected);
    }
}

}  // namespace
}  // namespace pellory::webrtc
