#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "congestion/acked_bitrate.h"
#include "congestion/congestion_types.h"
#include "congestion/delay_based_rate.h"
#include "congestion/delay_trend.h"
#include "congestion/loss_based_rate.h"

namespace pellory::webrtc {

// What the estimate is made of, for a statistics overlay.
struct BandwidthDiagnostics {
    int targetKbps = 0;
    int delayBasedKbps = 0;
    int lossBasedKbps = 0;
    std::optional<int> ackedKbps;  // what the receiver got lately
    DelaySignal delaySignal = DelaySignal::Normal;
    DelayBasedRate::State delayState = DelayBasedRate::State::Increase;
    double delayTrend = 0.0;             // scaled slope of the queue delay (ms)
    double delayThreshold = 0.0;         // what the trend is compared with (ms)
    double queueDelayMs = 0.0;           // smoothed accumulated delay variation
    std::optional<double> lossFraction;  // 0..1, when enough packets were counted
    double rttMs = 0.0;
    bool feedbackTimedOut = false;
    bool networkLimited = false;
};

// The video sender's target bitrate from the receiver's feedback: the lower
// of a delay-based estimate (does the path's queue grow?) and a loss-based
// one (is the path dropping much?), kept within the preset's bounds. When
// the feedback stops, the rate is stepped down to the minimum, as nothing
// says any more whether the path still carries it.
//
// Time is passed in (sender's clock, ms); nothing here reads a clock.
class BandwidthController {
public:
    explicit BandwidthController(BitrateBounds bounds, std::int64_t nowMs);

    // A preset change: the estimate is kept and clamped into the new bounds.
    void setBounds(BitrateBounds bounds, std::int64_t nowMs);
    // One transport-wide feedback message, its packets in transport
    // sequence (send) order. Each packet should be passed once: a packet
    // first reported missing and then received in a later message counts
    // once as lost and once as received.
    void onTransportFeedback(std::int64_t nowMs, std::span<const PacketFeedback> packets);
    // An RTCP receiver report for the video stream.
    void onReceiverReport(std::int64_t nowMs, double fractionLost, std::optional<double> rttMs);
    // Called about every 100 ms; notices feedback that stopped.
    void onTick(std::int64_t nowMs);
    // Called instead of onTick while nothing sent awaits feedback (a still
    // screen sends nothing): silence then says nothing about the path.
    void onIdle(std::int64_t nowMs);

    // Always within the bounds.
    int targetKbps() const { return targetKbps_; }
    // True while delay, loss or missing feedback hold the rate below the
    // maximum (not while it merely climbs from the start value).
    bool networkLimited() const;
    BitrateBounds bounds() const { return bounds_; }
    BandwidthDiagnostics diagnostics(std::int64_t nowMs) const;

private:
    void recompute();
    void heard(std::int64_t nowMs);
    std::int64_t silenceTimeoutMs() const;

    BitrateBounds bounds_;
    DelayTrend trend_;
    AckedBitrate acked_;
    DelayBasedRate delayRate_;
    LossBasedRate lossRate_;
    int targetKbps_;
    double rttMs_;
    bool haveRtt_ = false;
    bool heardFeedback_ = false;
    std::int64_t lastHeardMs_;
    bool timedOut_ = false;
    std::int64_t lastBackOffMs_ = 0;
    bool limited_ = false;
};

}  // namespace pellory::webrtc
