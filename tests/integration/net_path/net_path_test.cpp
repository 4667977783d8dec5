#include "net_path.h"

#include <QFile>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace pellory::test {
namespace path {
// Test names and failures name the profile.
void PrintTo(const Profile& profile, std::ostream* out) { *out << profile.name; }
}  // namespace path

namespace {

using namespace std::chrono_literals;
using Side = NetPath::Side;
using path::Profile;
using path::Shape;

constexpr int kSinkPort = 40501;

bool pathsPossibleHere(QString* why) {
    if (geteuid() != 0) {
        *why = QStringLiteral("needs root");
        return false;
    }
    if (!QFile::exists(QStringLiteral("/dev/net/tun"))) {
        *why = QStringLiteral("no /dev/net/tun");
        return false;
    }
    return true;
}

// Where the machine allows it, a NetPath that does not come up is a fault,
// not a reason to skip.
#define SKIP_OR_REQUIRE(path)                                            \
    do {                                                                 \
        QString why;                                                     \
        if (!pathsPossibleHere(&why)) GTEST_SKIP() << why.toStdString(); \
        ASSERT_TRUE((path).ok()) << (path).error().toStdString();        \
    } while (false)

// A probe process run to its end.
QString runProbe(const NetPath& path, Side side, const QStringList& args, int timeoutMs = 20000) {
    QProcess probe;
    path.start(probe, side, QStringLiteral(PATH_PROBE), args);
    if (!probe.waitForFinished(timeoutMs)) {
        probe.kill();
        probe.waitForFinished(2000);
        return {};
    }
    return QString::fromLocal8Bit(probe.readAllStandardOutput());
}

// A probe that serves until stopped; started once it says "ready".
class ServingProbe {
public:
    ServingProbe(const NetPath& path, Side side, const QStringList& args) {
        path.start(process_, side, QStringLiteral(PATH_PROBE), args);
        ready_ = process_.waitForReadyRead(5000) && process_.readLine().trimmed() == "ready";
    }
    ~ServingProbe() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();
        process_.waitForFinished(2000);
    }
    bool ready() const { return ready_; }
    // Waits for the probe to end by itself; returns what it printed.
    QString finish(int timeoutMs = 20000) {
        process_.waitForFinished(timeoutMs);
        return QString::fromLocal8Bit(process_.readAll());
    }

private:
    QProcess process_;
    bool ready_ = false;
};

// Round trips in milliseconds from A to B, `count` pings 50 ms apart (or
// one round trip apart, if longer), sorted.
std::vector<double> roundTrips(const NetPath& path, int count) {
    std::vector<double> values;
    const QString out =
        runProbe(path, Side::A, {"ping", NetPath::address(Side::B), QString::number(count), "50"});
    for (const QString& value : out.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts))
        values.push_back(value.toDouble());
    std::sort(values.begin(), values.end());
    return values;
}

double median(const std::vector<double>& sorted) { return sorted[sorted.size() / 2]; }

struct Blast {
    quint64 sent = 0;
    quint64 received = 0;
    quint64 reordered = 0;
    quint64 lossRuns = 0;
    std::vector<double> buckets;  // IP bytes per 100 ms from the first arrival
    // Mean rate in bit/s over buckets [from, to).
    double rate(std::size_t from, std::size_t to) const {
        to = std::min(to, buckets.size());
        if (from >= to) return 0;
        return std::accumulate(buckets.begin() + from, buckets.begin() + to, 0.0) * 8 /
               (0.1 * static_cast<double>(to - from));
    }
    // The median rate over every run of `window` buckets within [from, to).
    // A machine busy elsewhere sometimes holds the emulator up for tens of
    // milliseconds, after which the held packets leave at once: bytes move
    // from one bucket to the next, which only windows split there notice.
    double medianRate(std::size_t from, std::size_t to, std::size_t window) const {
        to = std::min(to, buckets.size());
        std::vector<double> rates;
        for (std::size_t start = from; start + window <= to; ++start)
            rates.push_back(rate(start, start + window));
        if (rates.empty()) return 0;
        std::sort(rates.begin(), rates.end());
        return rates[rates.size() / 2];
    }
    // Between the first and the last (partial) 100 ms.
    double steadyRate(std::size_t window) const {
        return buckets.size() < 3 ? 0 : medianRate(1, buckets.size() - 1, window);
    }
};

// Sends `rate` bit/s of `bytes`-byte datagrams from `from` to the other side
// for `durationMs`, and reads what arrived.
Blast blast(const NetPath& path, Side from, double rate, int durationMs, int bytes = 1200) {
    const Side to = from == Side::A ? Side::B : Side::A;
    ServingProbe sink(path, to, {"sink", QString::number(kSinkPort), "700"});
    Blast result;
    if (!sink.ready()) return result;
    const QString sent =
        runProbe(path, from,
                 {"blast", NetPath::address(to), QString::number(kSinkPort), QString::number(rate),
                  QString::number(durationMs), QString::number(bytes)});
    result.sent = sent.section(QLatin1Char(' '), 1, 1).trimmed().toULongLong();
    const QStringList lines = sink.finish().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.size() < 2) return result;
    const QStringList fields = lines[0].split(QLatin1Char(' '));
    const auto field = [&](const char* name) {
        const auto at = fields.indexOf(QLatin1String(name));
        return at >= 0 && at + 1 < fields.size() ? fields[at + 1].toULongLong() : 0;
    };
    result.received = field("received");
    result.reordered = field("reordered");
    result.lossRuns = field("loss_runs");
    for (const QString& bytesInBucket : lines[1].split(QLatin1Char(' ')).mid(1))
        result.buckets.push_back(bytesInBucket.toDouble());
    return result;
}

// Buckets enough for a hundred 1228-byte packets at `rate` (a packet more or
// less moves the measured rate by 1 % at most), and for jitter to even out.
std::size_t windowFor(double rate) {
    return std::max<std::size_t>(
        3, static_cast<std::size_t>(std::ceil(100 * 1228 * 8 / (rate * 0.1))));
}

double oneWayMs(const Shape& shape, int ipBytes) {
    const double serialisation =
        shape.rate > 0 ? ipBytes * 8e3 / static_cast<double>(shape.rate) : 0;
    return std::chrono::duration<double, std::milli>(shape.delay).count() + serialisation;
}

double roundTripMs(const Profile& profile) {
    // A ping is 100 bytes of IP each way.
    const auto& stage = profile.stages.front();
    return oneWayMs(stage.down, 100) + oneWayMs(stage.up, 100);
}

// Never early; late by at most the scheduling of three processes.
void expectRoundTrip(const std::vector<double>& sorted, double expected) {
    ASSERT_FALSE(sorted.empty());
    EXPECT_GE(sorted.front(), expected - 0.1);
    EXPECT_LE(median(sorted), expected * 1.03 + 1.5);
}

// Every profile of the table with a single stage.
class NetPathProfile : public ::testing::TestWithParam<Profile> {};

TEST_P(NetPathProfile, RoundTripIsTheProfilesDelay) {
    const Profile& profile = GetParam();
    NetPath path(profile);
    SKIP_OR_REQUIRE(path);
    const auto& stage = profile.stages.front();
    const double expected = roundTripMs(profile);
    const auto rtts = roundTrips(path, 20);
    // A lossy path may lose a few pings; most must come back.
    ASSERT_GE(rtts.size(), 15u);
    if (stage.down.jitter.count() == 0) {
        expectRoundTrip(rtts, expected);
    } else {
        const double jitter =
            std::chrono::duration<double, std::milli>(stage.down.jitter + stage.up.jitter).count();
        EXPECT_GE(rtts.front(), expected - jitter - 0.1);
        // One ping may have met a stall of the machine (tens of ms).
        EXPECT_LE(rtts[rtts.size() - 2], expected + jitter + 2);
        EXPECT_NEAR(median(rtts), expected, jitter * 0.4);
        // Twenty pings over ±40 ms: the spread is tens of milliseconds.
        EXPECT_GT(rtts.back() - rtts.front(), jitter * 0.4);
    }
}

// Only the profiles that limit the rate: a profile without a limit has no
// rate to check, and a skip would read as a missing service in CI.
class RateLimitedProfile : public ::testing::TestWithParam<Profile> {};

TEST_P(RateLimitedProfile, EachDirectionCarriesItsRate) {
    const Profile& profile = GetParam();
    const auto& stage = profile.stages.front();
    NetPath path(profile);
    SKIP_OR_REQUIRE(path);
    for (const auto& [from, shape] :
         {std::pair{Side::A, stage.down}, std::pair{Side::B, stage.up}}) {
        SCOPED_TRACE(from == Side::A ? "down" : "up");
        const double rate = static_cast<double>(shape.rate);
        // Half again as much as fits, so that the queue stays full.
        const Blast result = blast(path, from, rate * 1.5, 2000);
        // Jitter moves a few packets across the window's edges.
        EXPECT_NEAR(result.steadyRate(windowFor(rate)), rate,
                    rate * (shape.jitter.count() > 0 ? 0.05 : 0.03));
    }
    const auto counters = path.counters();
    ASSERT_TRUE(counters) << path.error().toStdString();
    EXPECT_GT(counters->down.droppedQueue, 0u);
    EXPECT_GT(counters->up.droppedQueue, 0u);
}

TEST_P(NetPathProfile, LosesWhatTheProfileSaysAndNothingElse) {
    const Profile& profile = GetParam();
    NetPath path(profile);
    SKIP_OR_REQUIRE(path);
    const Shape& down = profile.stages.front().down;
    // Half of what fits (8 Mbit/s where there is no limit): no queue drops.
    const double rate = down.rate > 0 ? static_cast<double>(down.rate) / 2 : 8e6;
    const Blast result = blast(path, Side::A, rate, 2000, 400);
    ASSERT_GT(result.sent, 1000u);
    const auto counters = path.counters();
    ASSERT_TRUE(counters) << path.error().toStdString();

    // Everything sent reached the emulator, and everything it let through
    // arrived: its counters account for every loss.
    EXPECT_EQ(counters->down.packetsIn, result.sent);
    EXPECT_EQ(counters->down.packetsOut, result.received);
    EXPECT_EQ(counters->down.droppedQueue, 0u);
    // Jitter never reorders.
    EXPECT_EQ(result.reordered, 0u);

    const double expected = path::expectedLoss(down);
    const double lost = static_cast<double>(result.sent - result.received);
    const double n = static_cast<double>(result.sent);
    // Bursts of L packets make the count vary about 2L-1 times as much as
    // independent losses would.
    const double burst = down.burst.enter > 0 ? 1 / down.burst.leave : 1;
    const double sigma = std::sqrt((2 * burst - 1) * n * expected * (1 - expected));
    EXPECT_NEAR(lost, n * expected, 4.5 * sigma + 0.5);
    if (down.burst.enter > 0) {
        EXPECT_GT(lost / static_cast<double>(result.lossRuns), 2.0) << "losses are not bursty";
    } else if (lost > 0) {
        EXPECT_LT(lost / static_cast<double>(result.lossRuns), 1.3) << "losses come in bursts";
    }
}

std::vector<Profile> staticProfiles() {
    std::vector<Profile> profiles;
    for (const Profile& profile : path::kProfiles)
        if (profile.stages.size() == 1) profiles.push_back(profile);
    return profiles;
}

std::vector<Profile> rateLimitedProfiles() {
    std::vector<Profile> profiles;
    for (const Profile& profile : staticProfiles())
        if (profile.stages.front().down.rate != 0) profiles.push_back(profile);
    return profiles;
}

INSTANTIATE_TEST_SUITE_P(Table, NetPathProfile, ::testing::ValuesIn(staticProfiles()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Table, RateLimitedProfile, ::testing::ValuesIn(rateLimitedProfiles()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NetPath, AProfileChangeTakesEffectAtOnce) {
    NetPath path(path::kCable);
    SKIP_OR_REQUIRE(path);
    expectRoundTrip(roundTrips(path, 5), roundTripMs(path::kCable));
    ASSERT_TRUE(path.setProfile(path::kDsl)) << path.error().toStdString();
    expectRoundTrip(roundTrips(path, 5), roundTripMs(path::kDsl));

    Shape narrow;
    narrow.rate = 2'000'000;
    ASSERT_TRUE(path.setShape(NetPath::Direction::Down, narrow)) << path.error().toStdString();
    EXPECT_NEAR(blast(path, Side::A, 3e6, 1200).steadyRate(windowFor(2e6)), 2e6, 2e6 * 0.04);
    // The other direction kept DSL's 1 Mbit/s.
    EXPECT_NEAR(blast(path, Side::B, 1.5e6, 2000).steadyRate(windowFor(1e6)), 1e6, 1e6 * 0.04);

    // A shape the emulator cannot carry out is refused, not half applied.
    Shape impossible;
    impossible.loss = 2;
    EXPECT_FALSE(path.setShape(NetPath::Direction::Up, impossible));
    EXPECT_TRUE(path.error().contains(QLatin1String("loss"))) << path.error().toStdString();
    EXPECT_TRUE(path.ok());
    EXPECT_NEAR(blast(path, Side::B, 1.5e6, 2000).steadyRate(windowFor(1e6)), 1e6, 1e6 * 0.04);
}

TEST(NetPath, ScheduledStagesFollowEachOther) {
    // The table's step profile, 1.5 s a stage.
    std::vector<path::Stage> stages(path::kStep.stages.begin(), path::kStep.stages.end());
    for (auto& stage : stages) stage.duration = 1500ms;
    NetPath path(path::kLan);
    SKIP_OR_REQUIRE(path);
    ServingProbe sink(path, Side::B, {"sink", QString::number(kSinkPort), "700"});
    ASSERT_TRUE(sink.ready());
    ASSERT_TRUE(path.setProfile(Profile{"short-step", stages})) << path.error().toStdString();
    const QString sent = runProbe(
        path, Side::A,
        {"blast", NetPath::address(Side::B), QString::number(kSinkPort), "30e6", "4500", "1200"});
    ASSERT_TRUE(sent.startsWith(QLatin1String("sent")));
    const QStringList lines = sink.finish().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    Blast result;
    for (const QString& bytes : lines[1].split(QLatin1Char(' ')).mid(1))
        result.buckets.push_back(bytes.toDouble());
    // Windows well inside each stage: the first arrival comes a little
    // after the schedule started (a process start and 25 ms).
    for (std::size_t i = 0; i < stages.size(); ++i) {
        SCOPED_TRACE(i);
        const double rate = static_cast<double>(stages[i].down.rate);
        EXPECT_NEAR(result.medianRate(15 * i + 3, 15 * i + 12, windowFor(rate)), rate, rate * 0.04);
    }
}

TEST(NetPath, TheQueueBoundsTheDelayUnderLoad) {
    NetPath path(path::kNarrow4);
    SKIP_OR_REQUIRE(path);
    const Shape& down = path::kNarrow4.stages.front().down;
    ServingProbe sink(path, Side::B, {"sink", QString::number(kSinkPort), "700"});
    ASSERT_TRUE(sink.ready());
    QProcess load;
    path.start(load, Side::A, QStringLiteral(PATH_PROBE),
               {"blast", NetPath::address(Side::B), QString::number(kSinkPort),
                QString::number(static_cast<double>(down.rate) * 1.5), "3000", "1200"});
    ASSERT_TRUE(load.waitForStarted(5000));
    QThread::msleep(300);  // until the queue has filled
    // Each ping waits for its answer: 10 take about 1.5 s.
    const auto rtts = roundTrips(path, 10);
    load.waitForFinished(10000);
    ASSERT_GE(rtts.size(), 8u);
    // A ping waits behind a full queue on the way down, not longer.
    const double full = roundTripMs(path::kNarrow4) +
                        std::chrono::duration<double, std::milli>(down.queueTime).count();
    EXPECT_GT(median(rtts), full - 5);
    EXPECT_LT(median(rtts), full + 3);
}

TEST(NetPath, NamespacesGoAwayWithTheHarness) {
    QString a;
    {
        NetPath path;
        SKIP_OR_REQUIRE(path);
        a = path.name(Side::A);
        EXPECT_LT(median(roundTrips(path, 3)), 2.0);
    }
    QProcess list;
    list.start(QStringLiteral("ip"), {"netns", "list"});
    list.waitForFinished(5000);
    EXPECT_FALSE(QString::fromLocal8Bit(list.readAll()).contains(a));
}

}  // namespace
}  // namespace pellory::test
