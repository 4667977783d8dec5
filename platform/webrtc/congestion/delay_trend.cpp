#include "congestion/delay_trend.h"

#include <algorithm>
#include <cmath>

namespace pellory::webrtc {
namespace {

// Packets sent this close together are one burst.
constexpr std::int64_t kBurstUs = 5000;
// A clock jump or a long pause on the receiver side: start over.
constexpr std::int64_t kArrivalJumpUs = 3'000'000;
constexpr std::size_t kWindowSize = 20;
constexpr double kSmoothing = 0.9;
// The slope is ms of queue growth per ms; scaled by the number of deltas
// seen (capped) and a gain, it is compared with a threshold in ms.
constexpr double kTrendGain = 4.0;
constexpr int kMaxDeltaCountForGain = 60;
// The threshold rises slowly with a noisy trend and falls faster when the
// trend is quiet; far outliers do not move it.
constexpr double kThresholdUp = 0.0087;
constexpr double kThresholdDown = 0.039;
constexpr double kThresholdMin = 6.0;
constexpr double kThresholdMax = 600.0;
constexpr double kThresholdOutlier = 15.0;
constexpr std::int64_t kThresholdMaxStepMs = 100;
// Overuse must last this long (and over more than one group) to count.
constexpr double kOverusingTimeMs = 10.0;

}  // namespace

void DelayTrend::reset() { *this = DelayTrend(); }

bool DelayTrend::belongsToCurrent(std::int64_t sendTimeUs, std::int64_t arrivalTimeUs) const {
    if (sendTimeUs - current_->firstSendUs <= kBurstUs) return true;
    // A packet that arrives right behind the previous one, earlier than its
    // send spacing would make it, left a queue that was draining in one
    // burst: it belongs to the same group.
    const std::int64_t arrivalDelta = arrivalTimeUs - current_->lastArrivalUs;
    const std::int64_t sendDelta = sendTimeUs - current_->lastSendUs;
    return arrivalDelta >= 0 && arrivalDelta <= kBurstUs && arrivalDelta - sendDelta < 0;
}

void DelayTrend::onPacket(std::int64_t nowMs, std::int64_t sendTimeUs, std::int64_t arrivalTimeUs) {
    if (current_ && (arrivalTimeUs - current_->lastArrivalUs > kArrivalJumpUs ||
                     arrivalTimeUs - current_->lastArrivalUs < -kArrivalJumpUs)) {
        reset();
    }
    if (!current_) {
        current_ = Group{sendTimeUs, sendTimeUs, arrivalTimeUs, arrivalTimeUs};
        return;
    }
    // Reordered: older than the group being built.
    if (sendTimeUs < current_->firstSendUs) return;

    if (belongsToCurrent(sendTimeUs, arrivalTimeUs)) {
        current_->lastSendUs = std::max(current_->lastSendUs, sendTimeUs);
        current_->lastArrivalUs = std::max(current_->lastArrivalUs, arrivalTimeUs);
        return;
    }
    if (previous_) {
        const double sendDeltaMs =
            static_cast<double>(current_->lastSendUs - previous_->lastSendUs) / 1000.0;
        const double arrivalDeltaMs =
            static_cast<double>(current_->lastArrivalUs - previous_->lastArrivalUs) / 1000.0;
        if (arrivalDeltaMs >= 0.0) {
            onDelta(nowMs, sendDeltaMs, arrivalDeltaMs, current_->lastArrivalUs);
        }
    }
    previous_ = current_;
    current_ = Group{sendTimeUs, sendTimeUs, arrivalTimeUs, arrivalTimeUs};
}

void DelayTrend::onDelta(std::int64_t nowMs, double sendDeltaMs, double arrivalDeltaMs,
                         std::int64_t arrivalUs) {
    if (!firstArrivalUs_) firstArrivalUs_ = arrivalUs;
    deltaCount_ = std::min(deltaCount_ + 1, kMaxDeltaCountForGain);

    accumulatedDelayMs_ += arrivalDeltaMs - sendDeltaMs;
    smoothedDelayMs_ = kSmoothing * smoothedDelayMs_ + (1.0 - kSmoothing) * accumulatedDelayMs_;
    window_.push_back(
        {static_cast<double>(arrivalUs - *firstArrivalUs_) / 1000.0, smoothedDelayMs_});
    if (window_.size() > kWindowSize) window_.pop_front();

    double trend = previousTrend_;
    if (window_.size() == kWindowSize) {
        double meanX = 0.0;
        double meanY = 0.0;
        for (const Sample& s : window_) {
            meanX += s.arrivalMs;
            meanY += s.smoothedDelayMs;
        }
        meanX /= static_cast<double>(window_.size());
        meanY /= static_cast<double>(window_.size());
        double numerator = 0.0;
        double denominator = 0.0;
        for (const Sample& s : window_) {
            numerator += (s.arrivalMs - meanX) * (s.smoothedDelayMs - meanY);
            denominator += (s.arrivalMs - meanX) * (s.arrivalMs - meanX);
        }
        if (denominator > 0.0) trend = numerator / denominator;
    }
    detect(nowMs, trend, sendDeltaMs);
}

void DelayTrend::detect(std::int64_t nowMs, double trend, double sendDeltaMs) {
    if (deltaCount_ < 2) {
        signal_ = DelaySignal::Normal;
        previousTrend_ = trend;
        return;
    }
    modifiedTrend_ = static_cast<double>(deltaCount_) * trend * kTrendGain;
    if (modifiedTrend_ > threshold_) {
        // Count the time spent above the threshold from the middle of the
        // first group that crossed it.
        if (timeOverUsingMs_ < 0.0) {
            timeOverUsingMs_ = sendDeltaMs / 2.0;
        } else {
            timeOverUsingMs_ += sendDeltaMs;
        }
        ++overuseCount_;
        if (timeOverUsingMs_ > kOverusingTimeMs && overuseCount_ > 1 && trend >= previousTrend_) {
            timeOverUsingMs_ = 0.0;
            overuseCount_ = 0;
            signal_ = DelaySignal::Overuse;
        }
    } else if (modifiedTrend_ < -threshold_) {
        timeOverUsingMs_ = -1.0;
        overuseCount_ = 0;
        signal_ = DelaySignal::Underuse;
    } else {
        timeOverUsingMs_ = -1.0;
        overuseCount_ = 0;
        signal_ = DelaySignal::Normal;
    }
    previousTrend_ = trend;
    adaptThreshold(nowMs, modifiedTrend_);
}

void DelayTrend::adaptThreshold(std::int64_t nowMs, double modifiedTrend) {
    if (!lastThresholdUpdateMs_) lastThresholdUpdateMs_ = nowMs;
    const double magnitude = std::fabs(modifiedTrend);
    if (magnitude > threshold_ + kThresholdOutlier) {
        // A spike (a route change, a burst of cross traffic): let it be
        // detected rather than teaching the threshold to ignore it.
        lastThresholdUpdateMs_ = nowMs;
        return;
    }
    const double k = magnitude < threshold_ ? kThresholdDown : kThresholdUp;
    const std::int64_t stepMs = std::min(nowMs - *lastThresholdUpdateMs_, kThresholdMaxStepMs);
    threshold_ += k * (magnitude - threshold_) * static_cast<double>(stepMs);
    threshold_ = std::clamp(threshold_, kThresholdMin, kThresholdMax);
    lastThresholdUpdateMs_ = nowMs;
}

}  // namespace pellory::webrtc
