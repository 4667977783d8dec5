#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

#include "congestion/congestion_types.h"

namespace pellory::webrtc {

// The rate the delay trend allows: cut to just below what the path carried
// when the queue grows, hold while it drains, and otherwise climb - quickly
// (multiplicative) while far from where congestion last started, slowly
// (about a packet per round trip) near it.
class DelayBasedRate {
public:
    enum class State { Hold, Increase, Decrease };

    explicit DelayBasedRate(int startKbps) : kbps_(startKbps) {}

    // One feedback's verdict. `ackedKbps` is what the receiver got lately.
    void update(std::int64_t nowMs, DelaySignal signal, std::optional<int> ackedKbps, double rttMs);
    // Scales the estimate down because feedback stopped; also forgets where
    // congestion started, as the path may be a different one afterwards.
    void backOff(double factor);
    void clamp(int minKbps, int maxKbps);

    int kbps() const { return static_cast<int>(std::lround(kbps_)); }
    State state() const { return state_; }
    // Where congestion set in lately (kbps), if known.
    std::optional<double> linkCapacityKbps() const { return capacityKbps_; }
    // The last update lowered the rate.
    bool decreasedLast() const { return decreasedLast_; }

private:
    void onDecrease(std::int64_t nowMs, std::optional<int> ackedKbps, double rttMs);
    void onIncrease(std::int64_t nowMs, std::optional<int> ackedKbps, double rttMs);
    void updateCapacity(double ackedKbps);
    bool nearCapacity() const;

    double kbps_;
    State state_ = State::Increase;
    std::optional<std::int64_t> lastUpdateMs_;
    std::optional<std::int64_t> lastDecreaseMs_;
    std::optional<double> capacityKbps_;
    double capacityVariance_ = 0.4;
    bool decreasedLast_ = false;
};

}  // namespace pellory::webrtc
