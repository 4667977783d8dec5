#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "congestion/congestion_types.h"

namespace pellory::webrtc {

// Tells from send and arrival times whether the path's queue is growing.
//
// Packets sent within a few milliseconds of each other form one group (the
// pacer sends in bursts, and a burst's spacing on arrival says little). For
// each pair of consecutive groups, the arrival spacing minus the send spacing
// is how much the queue grew in between. Those variations are accumulated,
// smoothed, and a line is fitted through the last groups; its slope, scaled,
// is compared with a threshold that follows the signal's own noise so that a
// jittery path does not read as a congested one.
class DelayTrend {
public:
    DelayTrend() = default;

    // A received packet in send order; lost packets are not passed in.
    // `nowMs` is the sender's clock when the feedback carrying it arrived.
    void onPacket(std::int64_t nowMs, std::int64_t sendTimeUs, std::int64_t arrivalTimeUs);

    DelaySignal signal() const { return signal_; }
    // The last scaled slope and the threshold it was compared with (ms).
    double modifiedTrend() const { return modifiedTrend_; }
    double threshold() const { return threshold_; }
    // The smoothed accumulated one-way delay variation (ms): how far the
    // queue has grown since the estimate started (drifts with clock skew).
    double smoothedDelayMs() const { return smoothedDelayMs_; }

    // Forgets the groups and the fit (after feedback stopped for a while).
    void reset();

private:
    struct Group {
        std::int64_t firstSendUs = 0;
        std::int64_t lastSendUs = 0;
        std::int64_t firstArrivalUs = 0;
        std::int64_t lastArrivalUs = 0;
    };
    struct Sample {
        double arrivalMs;
        double smoothedDelayMs;
    };

    bool belongsToCurrent(std::int64_t sendTimeUs, std::int64_t arrivalTimeUs) const;
    void onDelta(std::int64_t nowMs, double sendDeltaMs, double arrivalDeltaMs,
                 std::int64_t arrivalUs);
    void detect(std::int64_t nowMs, double trend, double sendDeltaMs);
    void adaptThreshold(std::int64_t nowMs, double modifiedTrend);

    std::optional<Group> current_;
    std::optional<Group> previous_;

    std::optional<std::int64_t> firstArrivalUs_;
    int deltaCount_ = 0;
    double accumulatedDelayMs_ = 0.0;
    double smoothedDelayMs_ = 0.0;
    std::deque<Sample> window_;
    double previousTrend_ = 0.0;

    double modifiedTrend_ = 0.0;
    double threshold_ = 12.5;
    std::optional<std::int64_t> lastThresholdUpdateMs_;
    double timeOverUsingMs_ = -1.0;
    int overuseCount_ = 0;
    DelaySignal signal_ = DelaySignal::Normal;
};

}  // namespace pellory::webrtc
