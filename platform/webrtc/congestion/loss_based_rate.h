#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace pellory::webrtc {

// The rate the packet loss allows. Light loss is left to retransmission: a
// remote desktop over a lossy radio link keeps its rate, as cutting it would
// not make the link any less lossy. Only heavy loss, which says the path is
// overflowing, lowers the rate.
class LossBasedRate {
public:
    explicit LossBasedRate(int startKbps) : kbps_(startKbps) {}

    // Packets the feedback reported, received and lost.
    void onFeedback(std::int64_t nowMs, int received, int lost);
    // The receiver's own count over its last report interval.
    void onReceiverReport(std::int64_t nowMs, double fractionLost);

    // Applies the current loss estimate. `sendingKbps` is what we send now,
    // which a decrease scales from.
    void update(std::int64_t nowMs, int sendingKbps, double rttMs);
    void backOff(double factor, int sendingKbps);
    void clamp(int minKbps, int maxKbps);

    int kbps() const;
    // The loss the estimate acts on (0..1), if there is enough to tell.
    std::optional<double> lossFraction(std::int64_t nowMs) const;
    bool decreasedLast() const { return decreasedLast_; }

private:
    struct Batch {
        std::int64_t atMs;
        int received;
        int lost;
    };

    double kbps_;
    std::deque<Batch> batches_;
    std::optional<double> reportLoss_;
    std::int64_t reportAtMs_ = 0;
    std::optional<std::int64_t> lastUpdateMs_;
    std::optional<std::int64_t> lastDecreaseMs_;
    bool decreasedLast_ = false;
};

}  // namespace pellory::webrtc
