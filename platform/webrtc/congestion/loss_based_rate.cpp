#include "congestion/loss_based_rate.h"

#include <algorithm>
#include <cmath>

namespace pellory::webrtc {
namespace {

// Feedback counts over this window; shorter is too noisy at low rates.
constexpr std::int64_t kFeedbackWindowMs = 1000;
constexpr int kMinPacketsForEstimate = 50;
// A receiver report older than this no longer describes the path (reports
// come every second or so).
constexpr std::int64_t kReportValidMs = 2500;
constexpr double kIncreaseBelow = 0.02;
constexpr double kDecreaseAbove = 0.10;
constexpr double kIncreasePerSecond = 1.08;
constexpr std::int64_t kMaxStepMs = 1000;
// A cut needs a round trip and a report interval to show in the loss.
constexpr double kDecreaseSpacingExtraMs = 300.0;

}  // namespace

void LossBasedRate::onFeedback(std::int64_t nowMs, int received, int lost) {
    if (received + lost == 0) return;
    batches_.push_back({nowMs, received, lost});
    while (!batches_.empty() && batches_.front().atMs <= nowMs - kFeedbackWindowMs) {
        batches_.pop_front();
    }
}

void LossBasedRate::onReceiverReport(std::int64_t nowMs, double fractionLost) {
    reportLoss_ = std::clamp(fractionLost, 0.0, 1.0);
    reportAtMs_ = nowMs;
}

std::optional<double> LossBasedRate::lossFraction(std::int64_t nowMs) const {
    std::optional<double> loss;
    int received = 0;
    int lost = 0;
    for (const Batch& b : batches_) {
        if (b.atMs <= nowMs - kFeedbackWindowMs) continue;
        received += b.received;
        lost += b.lost;
    }
    if (received + lost >= kMinPacketsForEstimate) {
        loss = static_cast<double>(lost) / static_cast<double>(received + lost);
    }
    if (reportLoss_ && nowMs - reportAtMs_ <= kReportValidMs) {
        // Both count the same media packets; the worse of the two is the
        // safer reading when they disagree.
        loss = std::max(loss.value_or(0.0), *reportLoss_);
    }
    return loss;
}

void LossBasedRate::update(std::int64_t nowMs, int sendingKbps, double rttMs) {
    decreasedLast_ = false;
    const std::optional<double> loss = lossFraction(nowMs);
    const std::int64_t stepMs =
        lastUpdateMs_ ? std::clamp<std::int64_t>(nowMs - *lastUpdateMs_, 0, kMaxStepMs) : 0;
    lastUpdateMs_ = nowMs;
    if (!loss) return;

    if (*loss < kIncreaseBelow) {
        // Climb from what is sent, not from a ceiling that was never tried.
        const double from = std::min(kbps_, static_cast<double>(sendingKbps));
        kbps_ = std::max(kbps_,
                         from * std::pow(kIncreasePerSecond, static_cast<double>(stepMs) / 1000.0));
        // While the loss is light the rate is not limited by it at all.
        kbps_ = std::max(kbps_, static_cast<double>(sendingKbps));
        return;
    }
    if (*loss <= kDecreaseAbove) return;

    const bool due = !lastDecreaseMs_ || static_cast<double>(nowMs - *lastDecreaseMs_) >=
                                             rttMs + kDecreaseSpacingExtraMs;
    if (!due) return;
    const double cut = std::min(kbps_, static_cast<double>(sendingKbps)) * (1.0 - 0.5 * *loss);
    if (cut < kbps_) {
        kbps_ = cut;
        decreasedLast_ = true;
    }
    lastDecreaseMs_ = nowMs;
    // The next decision is on loss seen after this cut; the old counts
    // would cut again for the same overflow.
    batches_.clear();
    reportLoss_.reset();
}

void LossBasedRate::backOff(double factor, int sendingKbps) {
    kbps_ = std::min(kbps_, static_cast<double>(sendingKbps)) * factor;
}

void LossBasedRate::clamp(int minKbps, int maxKbps) {
    kbps_ = std::clamp(kbps_, static_cast<double>(minKbps), static_cast<double>(maxKbps));
}

int LossBasedRate::kbps() const { return static_cast<int>(std::lround(kbps_)); }

}  // namespace pellory::webrtc
