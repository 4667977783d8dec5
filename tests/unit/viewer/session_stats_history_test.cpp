// The statistics overlay's figures: rates from the stream's cumulative
// counters, the 30 s window of ticks, and gaps where a tick measured nothing.
#include <gtest/gtest.h>

#include <QPointF>
#include <QVariantMap>

#include <cmath>

#include "features/session/session_stats_history.h"
#include "features/session/stats_graph_item.h"
#include "manual_clock.h"

namespace pellory {
namespace {

// Each case feeds lossPercentBetween a prior and a current pair of cumulative counters, which the
// cases use as received then lost. Loss is the lost increase over the received increase plus the
// lost increase; for example, {1000, 10} to {1500, 15} gives 100 × 5 / 505. The case with no prior
// reading, and any fall in the received counter, give no figure, even when the lost counter rose
// as in {90000, 40} to {300, 45}.
TEST(SessionStatsTest, LossPercentFromCumulativeCounters) {
    struct Case {
        const char* name;
        std::optional<PacketCounters> previous;
        PacketCounters current;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"first reading", std::nullopt, {1000, 10}, std::nullopt},
        {"no loss", PacketCounters{1000, 10}, {1500, 10}, 0.0},
        // 5 lost of 500 + 5 expected.
        {"some loss", PacketCounters{1000, 10}, {1500, 15}, 100.0 * 5 / 505},
        {"everything lost", PacketCounters{1000, 10}, {1000, 30}, 100.0},
        {"nothing arrived or expected", PacketCounters{1000, 10}, {1000, 10}, std::nullopt},
        // Late packets lower the lost count: no negative loss.
        {"lost count went down", PacketCounters{1000, 10}, {1200, 7}, 0.0},
        // A new stream starts its counters again: no figure for that tick.
        {"counters restarted", PacketCounters{90000, 40}, {300, 0}, std::nullopt},
        {"restarted, lost kept", PacketCounters{90000, 40}, {300, 45}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = lossPercentBetween(c.previous, c.current);
        // Presence is asserted first so that *c.expected is read only when both sides hold a
        // value; ASSERT_EQ ends the whole test at the first case that differs.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (got) {
            EXPECT_NEAR(*got, *c.expected, 1e-9) << c.name;
        }
    }
}

// meanMsBetween divides the elapsed seconds by the count increase and gives milliseconds: 0.24 s
// over 60 frames is 4 ms. No new frames, a lower count or an earlier time all give no figure
// rather than zero or a negative value.
TEST(SessionStatsTest, MeanTimePerEventBetweenReadings) {
    struct Case {
        const char* name;
        std::optional<TimedCount> previous;
        TimedCount current;
        std::optional<double> expectedMs;
    };
    const Case cases[] = {
        {"first reading", std::nullopt, {0.5, 100}, std::nullopt},
        {"60 frames in 0.24 s", TimedCount{0.5, 100}, {0.74, 160}, 4.0},
        {"no new frames", TimedCount{0.5, 100}, {0.5, 100}, std::nullopt},
        {"count restarted", TimedCount{0.5, 100}, {0.01, 3}, std::nullopt},
        {"time went back", TimedCount{0.5, 100}, {0.4, 120}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = meanMsBetween(c.previous, c.current);
        ASSERT_EQ(got.has_value(), c.expectedMs.has_value()) << c.name;
        if (got) {
            EXPECT_NEAR(*got, *c.expectedMs, 1e-9) << c.name;
        }
    }
}

// kbpsBetween turns the byte increase into bits over the elapsed milliseconds: 250 000 bytes × 8 /
// 1000 ms = 2000 kbit/s. Unlike the frame timing, an unchanged byte count is a real 0.0. Zero or
// negative elapsed time and a lower byte count give no figure.
TEST(SessionStatsTest, BitRateFromCumulativeByteCounts) {
    const WallTime t0{};
    // Readings are built as offsets from one fixed origin, so only their differences count.
    const auto at = [t0](int ms) { return t0 + Millis(ms); };
    struct Case {
        const char* name;
        std::optional<ByteCount> previous;
        ByteCount current;
        std::optional<double> expectedKbps;
    };
    const Case cases[] = {
        {"first reading", std::nullopt, {at(1000), 5000}, std::nullopt},
        // 250 000 bytes in 1 s: 2 000 kbit/s.
        {"one second", ByteCount{at(0), 1'000'000}, {at(1000), 1'250'000}, 2000.0},
        // The same bytes over a longer tick: half the rate, not the same.
        {"two seconds", ByteCount{at(0), 1'000'000}, {at(2000), 1'250'000}, 1000.0},
        {"nothing sent", ByteCount{at(0), 1'000'000}, {at(1000), 1'000'000}, 0.0},
        {"no time passed", ByteCount{at(1000), 1'000'000}, {at(1000), 1'250'000}, std::nullopt},
        {"clock went back", ByteCount{at(2000), 1'000'000}, {at(1000), 1'250'000}, std::nullopt},
        {"counter restarted", ByteCount{at(0), 9'000'000}, {at(1000), 40'000}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = kbpsBetween(c.previous, c.current);
        ASSERT_EQ(got.has_value(), c.expectedKbps.has_value()) << c.name;
        if (got) {
            EXPECT_NEAR(*got, *c.expectedKbps, 1e-9) << c.name;
        }
    }
}

// Scans the history's series list for the map whose "key" matches and returns an empty map when
// none does. A wrong key then shows up as empty points and a zero top, not as a crash.
QVariantMap seriesNamed(const SessionStatsHistory& history, const QString& key) {
    for (const auto& s : history.series()) {
        if (s.toMap().value("key").toString() == key) return s.toMap();
    }
    return {};
}

// Ticks come every 2 s, and a tick exactly 30 s older than the newest is kept. With 17 ticks (0…32
// s) the one at 0 s drops, leaving 16 from 2 s. With 31 ticks (0…60 s) the kept ticks run from 30
// s. A point's x is 1 − age / 30, so the newest is at 1 and a 30 s old tick is at 0.
TEST(SessionStatsHistoryTest, KeepsThirtySecondsEndingAtTheNewestTick) {
    struct Case {
        const char* name;
        int ticks;        // one every 2 s, from 0
        int firstKeptMs;  // `at` of the oldest sample kept, ms after the first
        int kept;
    };
    const Case cases[] = {
        {"under 30 s", 10, 0, 10},
        // Ticks at 0 … 30 s: the one exactly 30 s old stays.
        {"exactly 30 s", 16, 0, 16},
        {"32 s", 17, 2000, 16},
        {"a minute", 31, 30000, 16},
    };
    for (const auto& c : cases) {
        // A fresh clock and history for each case, so no case sees another's samples.
        test::ManualClock clock;
        const WallTime start = clock.now();
        SessionStatsHistory history;
        for (int i = 0; i < c.ticks; ++i) {
            SessionStatsSample s;
            s.at = clock.now();
            s.fps = 30 + i;
            history.record(s);
            // The clock moves after each record, so the newest sample is at (ticks − 1) × 2000 ms.
            clock.advance(2000);
        }
        ASSERT_EQ(history.sampleCount(), c.kept) << c.name;
        EXPECT_EQ(history.samples().front().at - start, Millis(c.firstKeptMs)) << c.name;
        // The newest tick is at the right edge; the graph spans the window.
        const auto points = seriesNamed(history, "fps").value("points").toList();
        ASSERT_EQ(points.size(), c.kept) << c.name;
        EXPECT_DOUBLE_EQ(points.back().toPointF().x(), 1.0) << c.name;
        // For example, 10 kept ticks put the oldest 18 s back, at x = 1 − 18/30 = 0.4.
        const double oldestAgeS = 2.0 * (c.kept - 1);
        EXPECT_NEAR(points.front().toPointF().x(), 1.0 - oldestAgeS / 30.0, 1e-9) << c.name;
    }
}

// The third sample is 60 s earlier than the newest one recorded. The history then holds only that
// sample, rather than keeping the later ones or skipping it.
TEST(SessionStatsHistoryTest, AClockThatWentBackStartsOver) {
    test::ManualClock clock;
    SessionStatsHistory history;
    SessionStatsSample s;
    s.at = clock.now();
    history.record(s);
    clock.advance(2000);
    s.at = clock.now();
    history.record(s);
    s.at = clock.now() - Millis(60'000);
    history.record(s);
    EXPECT_EQ(history.sampleCount(), 1);
}

// A missing figure stays a NaN y in the points, so the graph can break the line there instead of
// drawing a zero.
TEST(SessionStatsHistoryTest, MissingFiguresAreGapsNotZeros) {
    test::ManualClock clock;
    SessionStatsHistory history;
    // Loss measured, then a tick without packets, then measured again; the
    // decode time never.
    const std::optional<double> loss[] = {2.0, std::nullopt, 0.0, std::nullopt};
    for (const auto& l : loss) {
        SessionStatsSample s;
        s.at = clock.now();
        s.lossPercent = l;
        history.record(s);
        clock.advance(2000);
    }
    const auto lossSeries = seriesNamed(history, "loss");
    const auto points = lossSeries.value("points").toList();
    ASSERT_EQ(points.size(), 4);
    // Scale top 5 % at least: 2 % is at 0.4 of the height, 0 % at the bottom.
    EXPECT_EQ(lossSeries.value("top").toDouble(), 5.0);
    // The y value is the figure over the scale top: 2 / 5 = 0.4. The measured 0 % at index 2 sits
    // exactly at 0, unlike the NaN gaps.
    EXPECT_NEAR(points[0].toPointF().y(), 0.4, 1e-9);
    EXPECT_TRUE(std::isnan(points[1].toPointF().y()));
    EXPECT_EQ(points[2].toPointF().y(), 0.0);
    EXPECT_TRUE(std::isnan(points[3].toPointF().y()));
    // The newest tick had no figure: no value is shown, not "0".
    EXPECT_EQ(lossSeries.value("valueText").toString(), QStringLiteral("—"));

    // Drawn as separate runs: the gaps are not bridged and not drawn at zero.
    const auto runs = graphRuns(points);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].size(), 1u);
    EXPECT_EQ(runs[1].size(), 1u);
    EXPECT_NEAR(runs[0][0].y(), 0.4, 1e-9);

    const auto decode = seriesNamed(history, "decode");
    // Decode time was never set on any sample, so its series has no run at all and shows the dash.
    EXPECT_EQ(graphRuns(decode.value("points").toList()).size(), 0u);
    EXPECT_EQ(decode.value("valueText").toString(), QStringLiteral("—"));
}

// Each case records one sample with one figure and checks the newest value's text and the scale
// top. Bit rates arrive in kbps but are shown in Mbps with one decimal, and the top is in Mbps
// too: 4210 kbps reads "4.2 Mbps" under a top of 5. Round trip time is rounded to whole
// milliseconds ("3 ms"), while jitter keeps one decimal ("1.3 ms").
TEST(SessionStatsHistoryTest, NewestFigureTextAndScale) {
    struct Case {
        const char* key;
        SessionStatsSample sample;
        const char* text;
        double top;
    };
    // Builds a sample with only the one std::optional<double> field named by the member pointer
    // set; every other field keeps its default.
    const auto with = [](std::optional<double> SessionStatsSample::*f, double v) {
        SessionStatsSample s;
        s.*f = v;
        return s;
    };
    const Case cases[] = {
        {"fps", with(&SessionStatsSample::fps, 29.6), "30 FPS", 30},
        {"fps", with(&SessionStatsSample::fps, 59.9), "60 FPS", 100},
        {"bitrate", with(&SessionStatsSample::kbps, 4210), "4.2 Mbps", 5},
        {"bitrate", with(&SessionStatsSample::kbps, 120), "0.1 Mbps", 1},
        {"estimate", with(&SessionStatsSample::estimateKbps, 1800), "1.8 Mbps", 2},
        {"estimate", with(&SessionStatsSample::estimateKbps, 12400), "12.4 Mbps", 20},
        {"sent", with(&SessionStatsSample::sentKbps, 2000), "2.0 Mbps", 2},
        {"sent", with(&SessionStatsSample::sentKbps, 0), "0.0 Mbps", 1},
        {"rtt", with(&SessionStatsSample::rttMs, 3.4), "3 ms", 20},
        {"rtt", with(&SessionStatsSample::rttMs, 180), "180 ms", 200},
        {"jitter", with(&SessionStatsSample::jitterMs, 1.26), "1.3 ms", 10},
        {"jitterBuffer", with(&SessionStatsSample::jitterBufferMs, 21), "21.0 ms", 50},
        {"decode", with(&SessionStatsSample::decodeMs, 3.14), "3.1 ms", 10},
        {"render", with(&SessionStatsSample::renderMs, 27.0), "27.0 ms", 50},
    };
    for (const auto& c : cases) {
        // A new history per case, so the recorded sample is also the newest.
        SessionStatsHistory history;
        history.record(c.sample);
        const auto s = seriesNamed(history, QString::fromLatin1(c.key));
        EXPECT_EQ(s.value("valueText").toString(), QString::fromUtf8(c.text)) << c.key;
        EXPECT_DOUBLE_EQ(s.value("top").toDouble(), c.top) << c.key << " " << c.text;
    }
}

// The host's figures are separate series: a viewer whose host sends no
// reports shows gaps there while its own figures carry on, and the rate sent
// is drawn on its own scale.
TEST(SessionStatsHistoryTest, HostFiguresAreTheirOwnSeries) {
    test::ManualClock clock;
    SessionStatsHistory history;
    // The first tick has no host figure, so its point is NaN while the viewer's own bitrate is set
    // on every tick.
    const std::optional<double> sent[] = {std::nullopt, 1000.0, 4000.0};
    for (const auto& s : sent) {
        SessionStatsSample sample;
        sample.at = clock.now();
        sample.kbps = 3000;
        sample.sentKbps = s;
        history.record(sample);
        clock.advance(2000);
    }
    const auto sentSeries = seriesNamed(history, "sent");
    const auto points = sentSeries.value("points").toList();
    ASSERT_EQ(points.size(), 3);
    EXPECT_TRUE(std::isnan(points[0].toPointF().y()));
    // 4 Mbps is the largest: the scale tops at 5.
    EXPECT_DOUBLE_EQ(sentSeries.value("top").toDouble(), 5.0);
    // Sent figures are kbps placed on an Mbps scale: 1000 kbps is 1 / 5 = 0.2 and 4000 kbps is 4 /
    // 5 = 0.8.
    EXPECT_NEAR(points[1].toPointF().y(), 0.2, 1e-9);
    EXPECT_NEAR(points[2].toPointF().y(), 0.8, 1e-9);
    EXPECT_EQ(sentSeries.value("label").toString(), QStringLiteral("Sent"));

    // The estimate is never set here, so it shows no runs and the dash, while bitrate, set on each
    // tick, reads "3.0 Mbps".
    const auto estimate = seriesNamed(history, "estimate");
    EXPECT_EQ(estimate.value("label").toString(), QStringLiteral("Estimate"));
    EXPECT_EQ(graphRuns(estimate.value("points").toList()).size(), 0u);
    EXPECT_EQ(estimate.value("valueText").toString(), QStringLiteral("—"));
    EXPECT_EQ(seriesNamed(history, "bitrate").value("valueText").toString(),
              QStringLiteral("3.0 Mbps"));
}

}  // namespace
}  // namespace pellory
