#include "congestion/bandwidth_controller.h"

#include <algorithm>

namespace pellory::webrtc {
namespace {

// Until a receiver report measures it.
constexpr double kDefaultRttMs = 100.0;
constexpr double kRttSmoothing = 0.2;
// Transport feedback comes every 50-100 ms: a second without it (or a few
// round trips on a slow path) means it stopped.
constexpr std::int64_t kFeedbackTimeoutMs = 1000;
constexpr double kFeedbackTimeoutRtts = 3.0;
// With receiver reports only (no transport feedback negotiated), reports
// come every one to five seconds.
constexpr std::int64_t kReportOnlyTimeoutMs = 6000;
constexpr std::int64_t kBackOffIntervalMs = 200;
constexpr double kBackOffFactor = 0.8;

BitrateBounds sane(BitrateBounds b) {
    b.minKbps = std::max(b.minKbps, 1);
    b.maxKbps = std::max(b.maxKbps, b.minKbps);
    b.startKbps = std::clamp(b.startKbps, b.minKbps, b.maxKbps);
    return b;
}

}  // namespace

BandwidthController::BandwidthController(BitrateBounds bounds, std::int64_t nowMs)
    : bounds_(sane(bounds)),
      delayRate_(bounds_.startKbps),
      lossRate_(bounds_.startKbps),
      targetKbps_(bounds_.startKbps),
      rttMs_(kDefaultRttMs),
      lastHeardMs_(nowMs),
      lastBackOffMs_(nowMs) {}

void BandwidthController::setBounds(BitrateBounds bounds, std::int64_t nowMs) {
    (void)nowMs;
    bounds_ = sane(bounds);
    recompute();
}

void BandwidthController::heard(std::int64_t nowMs) {
    lastHeardMs_ = nowMs;
    if (timedOut_) {
        // The delay groups from before the gap are stale.
        timedOut_ = false;
        trend_.reset();
    }
}

void BandwidthController::onTransportFeedback(std::int64_t nowMs,
                                              std::span<const PacketFeedback> packets) {
    heard(nowMs);
    heardFeedback_ = true;
    int received = 0;
    int lost = 0;
    for (const PacketFeedback& p : packets) {
        if (!p.arrivalTimeUs) {
            ++lost;
            continue;
        }
        ++received;
        acked_.onReceived(*p.arrivalTimeUs, p.sizeBytes);
        trend_.onPacket(nowMs, p.sendTimeUs, *p.arrivalTimeUs);
    }
    lossRate_.onFeedback(nowMs, received, lost);
    if (received > 0) {
        delayRate_.update(nowMs, trend_.signal(), acked_.kbps(), rttMs_);
        if (delayRate_.decreasedLast()) limited_ = true;
    }
    lossRate_.update(nowMs, targetKbps_, rttMs_);
    if (lossRate_.decreasedLast()) limited_ = true;
    recompute();
}

void BandwidthController::onReceiverReport(std::int64_t nowMs, double fractionLost,
                                           std::optional<double> rttMs) {
    heard(nowMs);
    if (rttMs && *rttMs >= 0.0) {
        rttMs_ = haveRtt_ ? (1.0 - kRttSmoothing) * rttMs_ + kRttSmoothing * *rttMs : *rttMs;
        haveRtt_ = true;
    }
    lossRate_.onReceiverReport(nowMs, fractionLost);
    lossRate_.update(nowMs, targetKbps_, rttMs_);
    if (lossRate_.decreasedLast()) limited_ = true;
    recompute();
}

std::int64_t BandwidthController::silenceTimeoutMs() const {
    if (!heardFeedback_) return kReportOnlyTimeoutMs;
    return std::max(kFeedbackTimeoutMs, static_cast<std::int64_t>(kFeedbackTimeoutRtts * rttMs_));
}

void BandwidthController::onIdle(std::int64_t nowMs) {
    // A path already found silent stays so until feedback returns.
    if (!timedOut_) lastHeardMs_ = nowMs;
}

void BandwidthController::onTick(std::int64_t nowMs) {
    if (nowMs - lastHeardMs_ <= silenceTimeoutMs()) return;
    if (!timedOut_) {
        timedOut_ = true;
        lastBackOffMs_ = nowMs - kBackOffIntervalMs;
    }
    if (nowMs - lastBackOffMs_ < kBackOffIntervalMs) return;
    lastBackOffMs_ = nowMs;
    // Nothing says whether the path still carries what we send: step down
    // until feedback returns, but not all at once, as a late feedback
    // message is more likely than a path that vanished.
    delayRate_.backOff(kBackOffFactor);
    lossRate_.backOff(kBackOffFactor, targetKbps_);
    limited_ = true;
    recompute();
}

void BandwidthController::recompute() {
    delayRate_.clamp(bounds_.minKbps, bounds_.maxKbps);
    lossRate_.clamp(bounds_.minKbps, bounds_.maxKbps);
    targetKbps_ =
        std::clamp(std::min(delayRate_.kbps(), lossRate_.kbps()), bounds_.minKbps, bounds_.maxKbps);
    if (targetKbps_ >= bounds_.maxKbps) limited_ = false;
}

bool BandwidthController::networkLimited() const {
    return limited_ && targetKbps_ < bounds_.maxKbps;
}

BandwidthDiagnostics BandwidthController::diagnostics(std::int64_t nowMs) const {
    BandwidthDiagnostics d;
    d.targetKbps = targetKbps_;
    d.delayBasedKbps = delayRate_.kbps();
    d.lossBasedKbps = lossRate_.kbps();
    d.ackedKbps = acked_.kbps();
    d.delaySignal = trend_.signal();
    d.delayState = delayRate_.state();
    d.delayTrend = trend_.modifiedTrend();
    d.delayThreshold = trend_.threshold();
    d.queueDelayMs = trend_.smoothedDelayMs();
    d.lossFraction = lossRate_.lossFraction(nowMs);
    d.rttMs = rttMs_;
    d.feedbackTimedOut = timedOut_;
    d.networkLimited = networkLimited();
    return d;
}

}  // namespace pellory::webrtc
