#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

#include <chrono>
#include <deque>
#include <optional>
#include <vector>

#include "services/session/session_stats.h"

namespace pellory {

// The last 30 s of the engine's statistics ticks, one series per figure, for
// the statistics overlay's small graphs. Time is the engine's: each sample
// carries the moment of its tick, and the window ends at the newest one.
//
// A series exposes its points in the graph's unit square: x from 0 (30 s
// ago) to 1 (the newest tick), y from 0 to 1 of the series' scale. A tick
// that could not measure a figure gives a point with y NaN: a gap in the
// line, never a zero.
class SessionStatsHistory : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList series READ series NOTIFY changed)
    Q_PROPERTY(int sampleCount READ sampleCount NOTIFY changed)

public:
    static constexpr std::chrono::seconds kWindow{30};

    // One figure's column in the samples and how it is shown.
    struct SeriesInfo {
        const char* key;
        const char* label;
        const char* unit;
        std::optional<double> SessionStatsSample::*figure;
        double scale;  // shown values in this unit per measured unit
        int decimals;
        double minimumTop;  // the graph's top is at least this
    };
    static const std::vector<SeriesInfo>& seriesInfo();

    explicit SessionStatsHistory(QObject* parent = nullptr);

    // Adds a tick and drops what fell out of the window before it. A tick
    // older than the newest one (the clock went back) starts over.
    void record(const SessionStatsSample& sample);
    void clear();

    const std::deque<SessionStatsSample>& samples() const { return samples_; }
    int sampleCount() const { return int(samples_.size()); }
    // Per series: key, label, valueText (the newest figure, "—" when the
    // newest tick has none), top (the scale's full value), topText, points.
    QVariantList series() const;

signals:
    void changed();

private:
    std::deque<SessionStatsSample> samples_;
};

// The top of a graph's scale: `minimumTop`, or when the largest value is
// above it, that value rounded up to 1, 2 or 5 times a power of ten.
double graphTop(double largest, double minimumTop);

}  // namespace pellory
