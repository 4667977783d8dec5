#include "congestion/delay_based_rate.h"

#include <algorithm>
#include <cmath>

namespace pellory::webrtc {
namespace {

// Aim just below what the path carried, so that the queue drains.
constexpr double kBeta = 0.85;
constexpr double kMultiplicativePerSecond = 1.08;
// Longer gaps between feedback do not compound into one big jump.
constexpr std::int64_t kMaxStepMs = 1000;
constexpr double kAssumedFps = 30.0;
constexpr double kPacketBits = 1200.0 * 8.0;
constexpr double kMinAdditiveKbpsPerSecond = 4.0;
// An increase may not run further ahead of what the path carried.
constexpr double kAheadOfAckedFactor = 1.5;
constexpr double kAheadOfAckedKbps = 10.0;
constexpr double kCapacitySmoothing = 0.05;

}  // namespace

void DelayBasedRate::update(std::int64_t nowMs, DelaySignal signal, std::optional<int> ackedKbps,
                            double rttMs) {
    decreasedLast_ = false;
    switch (signal) {
        case DelaySignal::Overuse:
            state_ = State::Decrease;
            break;
        case DelaySignal::Underuse:
            // The queue is draining: wait for it before climbing again.
            state_ = State::Hold;
            break;
        case DelaySignal::Normal:
            if (state_ == State::Hold) state_ = State::Increase;
            if (state_ == State::Decrease) state_ = State::Hold;
            break;
    }
    if (state_ == State::Decrease) {
        onDecrease(nowMs, ackedKbps, rttMs);
    } else if (state_ == State::Increase) {
        onIncrease(nowMs, ackedKbps, rttMs);
    }
    lastUpdateMs_ = nowMs;
}

void DelayBasedRate::onDecrease(std::int64_t nowMs, std::optional<int> ackedKbps, double rttMs) {
    if (!ackedKbps) return;
    const double acked = *ackedKbps;
    // Once per round trip is enough for the cut to show in the feedback,
    // unless the path now carries far less than we send.
    const double spacingMs = std::clamp(rttMs, 10.0, 200.0);
    const bool due =
        !lastDecreaseMs_ || nowMs - *lastDecreaseMs_ >= spacingMs || acked < 0.5 * kbps_;
    if (!due) return;

    double target = kBeta * acked;
    if (target > kbps_ && capacityKbps_) target = kBeta * *capacityKbps_;
    if (target < kbps_) {
        kbps_ = target;
        decreasedLast_ = true;
    }
    updateCapacity(acked);
    lastDecreaseMs_ = nowMs;
    // The cut is made; wait for the queue to drain before climbing.
    state_ = State::Hold;
}

void DelayBasedRate::updateCapacity(double ackedKbps) {
    if (capacityKbps_) {
        const double deviation = std::sqrt(capacityVariance_ * *capacityKbps_);
        // Far below the old estimate: the path changed, start a new one.
        if (ackedKbps < *capacityKbps_ - 3.0 * deviation) capacityKbps_.reset();
    }
    if (!capacityKbps_) {
        capacityKbps_ = ackedKbps;
        return;
    }
    capacityKbps_ = (1.0 - kCapacitySmoothing) * *capacityKbps_ + kCapacitySmoothing * ackedKbps;
    const double normalizer = std::max(*capacityKbps_, 1.0);
    const double error = *capacityKbps_ - ackedKbps;
    capacityVariance_ = (1.0 - kCapacitySmoothing) * capacityVariance_ +
                        kCapacitySmoothing * error * error / normalizer;
    // Between roughly 1 and 5 % of the estimate for typical rates.
    capacityVariance_ = std::clamp(capacityVariance_, 0.4, 2.5);
}

bool DelayBasedRate::nearCapacity() const { return capacityKbps_.has_value(); }

void DelayBasedRate::onIncrease(std::int64_t nowMs, std::optional<int> ackedKbps, double rttMs) {
    if (!lastUpdateMs_) return;
    const double stepMs =
        static_cast<double>(std::clamp<std::int64_t>(nowMs - *lastUpdateMs_, 0, kMaxStepMs));

    if (capacityKbps_) {
        // Climbed well past where congestion set in: the path got faster.
        const double deviation = std::sqrt(capacityVariance_ * *capacityKbps_);
        if (kbps_ > *capacityKbps_ + 3.0 * deviation) capacityKbps_.reset();
    }

    double next = kbps_;
    if (nearCapacity()) {
        // About one packet per response time, the packet size following
        // the frame size at this rate.
        const double bitsPerFrame = kbps_ * 1000.0 / kAssumedFps;
        const double packetsPerFrame = std::ceil(bitsPerFrame / kPacketBits);
        const double bitsPerPacket = bitsPerFrame / packetsPerFrame;
        const double responseTimeMs = rttMs + 100.0;
        const double kbpsPerSecond =
            std::max(kMinAdditiveKbpsPerSecond, bitsPerPacket / responseTimeMs);
        next += kbpsPerSecond * stepMs / 1000.0;
    } else {
        next *= std::pow(kMultiplicativePerSecond, stepMs / 1000.0);
    }
    if (ackedKbps) {
        const double ceiling = kAheadOfAckedFactor * *ackedKbps + kAheadOfAckedKbps;
        next = std::min(next, std::max(kbps_, ceiling));
    }
    kbps_ = next;
}

void DelayBasedRate::backOff(double factor) {
    kbps_ *= factor;
    capacityKbps_.reset();
    state_ = State::Increase;
}

void DelayBasedRate::clamp(int minKbps, int maxKbps) {
    kbps_ = std::clamp(kbps_, static_cast<double>(minKbps), static_cast<double>(maxKbps));
}

}  // namespace pellory::webrtc
