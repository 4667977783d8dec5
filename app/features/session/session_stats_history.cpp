/*
 * Keeps a rolling window of statistics ticks and turns it into per-figure graph data for the
 * overlay. record() appends each tick, starts over when the clock goes back, and trims samples
 * older than the window, measured from the newest tick. series() walks the static seriesInfo()
 * table and reads each figure through its member pointer. It picks a rounded scale top with
 * graphTop() and maps every sample into the unit square. Each change emits changed(), which is the
 * notify signal of both QML properties.
 */
#include "features/session/session_stats_history.h"

#include <QPointF>
#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <limits>

namespace pellory {

const std::vector<SessionStatsHistory::SeriesInfo>& SessionStatsHistory::seriesInfo() {
    static const std::vector<SeriesInfo> info{
        {"fps", "Frame rate", "FPS", &SessionStatsSample::fps, 1.0, 0, 30},
        {"bitrate", "Bitrate", "Mbps", &SessionStatsSample::kbps, 0.001, 1, 1},
        // From the host's reports: what it thinks the path carries and what
        // it sent; a gap when the host sends no reports.
        {"estimate", "Estimate", "Mbps", &SessionStatsSample::estimateKbps, 0.001, 1, 1},
        {"sent", "Sent", "Mbps", &SessionStatsSample::sentKbps, 0.001, 1, 1},
        {"rtt", "RTT", "ms", &SessionStatsSample::rttMs, 1.0, 0, 20},
        {"loss", "Packet loss", "%", &SessionStatsSample::lossPercent, 1.0, 1, 5},
        {"jitter", "Jitter", "ms", &SessionStatsSample::jitterMs, 1.0, 1, 10},
        {"jitterBuffer", "Jitter buffer", "ms", &SessionStatsSample::jitterBufferMs, 1.0, 1, 20},
        {"decode", "Decode", "ms", &SessionStatsSample::decodeMs, 1.0, 1, 10},
        {"render", "Render", "ms", &SessionStatsSample::renderMs, 1.0, 1, 20},
    };
    return info;
}

// Worked cases: largest 37 with minimumTop 20 gives power 10, and 37 fits under 5 × 10, so the top
// is 50. Largest 850 fits none of 100, 200 or 500 and gets 1000. Largest equal to minimumTop
// returns minimumTop. The negated comparison also sends NaN to minimumTop.
double graphTop(double largest, double minimumTop) {
    if (!(largest > minimumTop)) return minimumTop;
    const double power = std::pow(10.0, std::floor(std::log10(largest)));
    for (const double step : {1.0, 2.0, 5.0}) {
        // A hair of tolerance keeps 20 at 20 despite the floating-point power.
        if (largest <= step * power * (1 + 1e-9)) return step * power;
    }
    return 10 * power;
}

SessionStatsHistory::SessionStatsHistory(QObject* parent) : QObject(parent) {}

void SessionStatsHistory::record(const SessionStatsSample& sample) {
    // Dropping everything keeps the deque sorted by time, which the front-only trimming below and
    // the age computation in series() rely on.
    if (!samples_.empty() && sample.at < samples_.back().at) samples_.clear();
    samples_.push_back(sample);
    // With the newest tick at 100 s, the cutoff is 70 s. A sample at exactly 70 s stays because
    // the test is strict, and one at 69.9 s goes.
    const auto oldest = sample.at - kWindow;
    while (!samples_.empty() && samples_.front().at < oldest) samples_.pop_front();
    emit changed();
}

void SessionStatsHistory::clear() {
    if (samples_.empty()) return;
    samples_.clear();
    emit changed();
}

QVariantList SessionStatsHistory::series() const {
    QVariantList out;
    // 30 s gives 30000, the divisor that turns a sample's age into its x position.
    const double windowMs = double(std::chrono::duration_cast<Millis>(kWindow).count());
    for (const auto& info : seriesInfo()) {
        double largest = 0;
        for (const auto& s : samples_) {
            // Ticks without the figure are skipped, so a series with no values at all has largest
            // 0 and falls back to minimumTop.
            if (const auto& v = s.*info.figure) largest = std::max(largest, *v * info.scale);
        }
        const double top = graphTop(largest, info.minimumTop);
        QVariantList points;
        for (const auto& s : samples_) {
            // Age counts back from the newest tick. A sample 15 s old lands at x = 1 − 15000/30000
            // = 0.5, and trimming keeps every x within 0 to 1.
            const double age =
                double(std::chrono::duration_cast<Millis>(samples_.back().at - s.at).count());
            const auto& v = s.*info.figure;
            points.push_back(
                QPointF(1.0 - age / windowMs, v ? std::clamp(*v * info.scale / top, 0.0, 1.0)
                                                : std::numeric_limits<double>::quiet_NaN()));
        }
        const QString unit = QString::fromUtf8(info.unit);
        QString valueText = QStringLiteral("—");
        if (!samples_.empty()) {
            if (const auto& newest = samples_.back().*info.figure) {
                valueText = QStringLiteral("%1 %2")
                                .arg(*newest * info.scale, 0, 'f', info.decimals)
                                .arg(unit);
            }
        }
        out.push_back(QVariantMap{
            {"key", QString::fromLatin1(info.key)},
            {"label", QString::fromUtf8(info.label)},
            {"valueText", valueText},
            {"top", top},
            {"topText", QStringLiteral("%1 %2").arg(top).arg(unit)},
            {"points", points},
        });
    }
    return out;
}

}  // namespace pellory
