// Tuning the video for a remote desktop: rewritten session descriptions,
// the host's sender parameters and capture rate, and the statistics the
// viewer shows.
#include <algorithm>
#include <cmath>

#include "core/app_settings.h"
#include "services/session/session_log.h"
#include "services/session/webrtc_session_manager.h"
#include "services/wire/sdp_enhancer.h"

namespace pellory {

// Applies a local description to the peer connection. It first tries the SDP rewritten for the
// preset and falls back to the untouched description if the stack rejects the rewrite. The
// rewritten text is returned in either case.
QCoro::Task<QString> WebRtcSessionManager::setLocalDescriptionEnhanced(
    webrtc::SessionDescription description, QualityPreset preset) {
    // A local copy of the handle, so the awaits below keep using this connection even if
    // peerConnection_ is cleared meanwhile.
    auto pc = peerConnection_;
    if (!pc) throw std::runtime_error("Session ended");
    const QString rewritten =
        QString::fromStdString(enhanceSdpForRemoteDesktop(description.sdp.toStdString(), preset));
    // When the rewrite changed nothing, there is no separate attempt: the original goes straight
    // to the stack below.
    if (rewritten != description.sdp) {
        bool applied = true;
        // Every failure of the rewritten description is swallowed here, so that the original can
        // still be tried.
        try {
            const webrtc::SessionDescription local{description.type, rewritten};
            auto apply = pc->setLocalDescription(local);
            co_await std::move(apply);
        } catch (...) {
            applied = false;
        }
        if (applied) co_return rewritten;
    }
    // Fallback path. Unlike the attempt above, a failure here propagates to the caller.
    auto apply = pc->setLocalDescription(description);
    co_await std::move(apply);
    co_return rewritten;
}

// Entry point for a quality change. The work runs through serialQueue_, so changes never overlap.
// It carries the epoch read before queueing, so a change queued before a teardown does nothing
// once its turn comes. Errors are logged, never rethrown.
QCoro::Task<> WebRtcSessionManager::applyHostVideoQuality(QualityPreset preset) {
    const auto epoch = epoch_;
    try {
        auto job = serialQueue_.run<void>(
            [this, preset, epoch]() { return applyHostVideoQualityImpl(preset, epoch); });
        co_await std::move(job);
    } catch (...) {
        logSessionFailure(QStringLiteral("quality change"), currentErrorText());
    }
}

// Runs inside the serial queue. Order: reopen the capture if its frame rate differs from the
// preset, find the video sender, then push the preset's bitrates, frame rate, scale and
// degradation preference as one encoding.
QCoro::Task<> WebRtcSessionManager::applyHostVideoQualityImpl(QualityPreset preset,
                                                              std::uint64_t epoch) {
    // Taken before any await, so each resume can tell whether the manager was destroyed in the
    // meantime.
    std::weak_ptr<char> alive = alive_;
    if (!peerConnection_ || epoch_ != epoch) co_return;
    const auto& info = qualityPresetInfo(preset);
    try {
        // The capture is reopened only when a host stream exists and its rate is known and
        // differs. For example, a capture at 30 with a 60 preset is reopened, while one at 60 is
        // left alone.
        if (hostStream_ && captureFrameRate_ && *captureFrameRate_ != info.frameRate) {
            // The capture runs at the preset's rate: reopen it at the new one.
            try {
                // A failed reopen is ignored, and the sender parameters are still applied. Across
                // the await the manager or the session may have gone, so both are checked again.
                co_await captureHostScreenImpl(activeMonitor_, epoch);
            } catch (...) {
            }
            if (alive.expired() || epoch_ != epoch) co_return;
        }
        // Without a stored videoSender_, the first sender carrying a video track is used.
        webrtc::SenderPtr sender = videoSender_;
        if (!sender && peerConnection_) {
            for (const auto& candidate : peerConnection_->getSenders()) {
                if (candidate->track() && candidate->track()->kind() == webrtc::MediaKind::Video) {
                    sender = candidate;
                    break;
                }
            }
        }
        // The epoch is checked again because the sender search is the last step before the
        // parameters change.
        if (!sender || epoch_ != epoch) co_return;
        auto parameters = sender->getParameters();
        // Starts from the existing first encoding, so fields the preset does not set keep their
        // values. Any further encodings are dropped when the list is replaced by this single one.
        webrtc::RtpEncodingParameters encoding = parameters.encodings.empty()
                                                     ? webrtc::RtpEncodingParameters{}
                                                     : parameters.encodings.front();
        encoding.active = true;
        // Preset figures are in kbps and the encoding takes bits per second: 2500 becomes
        // 2,500,000.
        encoding.maxBitrate = info.maxBitrateKbps * 1000;
        encoding.minBitrate = info.minBitrateKbps * 1000;
        encoding.startBitrate = info.startBitrateKbps * 1000;
        encoding.maxFramerate = info.frameRate;
        encoding.scaleResolutionDownBy = info.scaleResolutionDownBy;
        parameters.encodings = {encoding};
        // Any text other than the two recognised names, an empty one included, selects Balanced.
        if (info.degradationPreference == "maintain-framerate") {
            parameters.degradationPreference = webrtc::DegradationPreference::MaintainFramerate;
        } else if (info.degradationPreference == "maintain-resolution") {
            parameters.degradationPreference = webrtc::DegradationPreference::MaintainResolution;
        } else {
            parameters.degradationPreference = webrtc::DegradationPreference::Balanced;
        }
        auto set = sender->setParameters(parameters);
        co_await std::move(set);
    } catch (...) {
        // Logged and not rethrown, so a failed quality change never ends the session.
        logSessionFailure(QStringLiteral("failed to apply quality mode %1")
                              .arg(QString::fromUtf8(info.valueName.data())),
                          currentErrorText());
    }
}

// Stores the preset in memory and in settings, then acts by role. A viewer with an open control
// channel tells the host. A host with a connection applies the preset to its own sender. In every
// other case the preset is only stored.
QCoro::Task<> WebRtcSessionManager::setQualityMode(QualityPreset preset) {
    std::weak_ptr<char> alive = alive_;
    quality_ = preset;
    co_await settings_.setQualityPreset(preset);
    // Saving settings is awaited, so the manager may be gone by now.
    if (alive.expired()) co_return;
    notify();
    // The viewer returns after sending; the host applies the mode when the message reaches it.
    if (role_ == SessionRole::client && controlChannel_ &&
        controlChannel_->readyState() == webrtc::DataChannelState::Open) {
        sendControlMessage(
            QString::fromStdString(InputProtocol::encodeQualityMode(qualityPresetName(preset))));
        co_return;
    }
    if (role_ == SessionRole::host && peerConnection_) co_await applyHostVideoQuality(preset);
}

// Restarts polling. Cancelling first means repeated calls never leave two timers running.
void WebRtcSessionManager::startStatsPolling() {
    statsTimer_.cancel();
    std::weak_ptr<char> alive = alive_;
    // The host ticks faster: its ticks feed the viewer's bandwidth figures.
    const Millis interval = role_ == SessionRole::host ? kBandwidthReportInterval : kStatsInterval;
    // Each tick starts pollStats through detach, so its errors are logged under "statistics"
    // instead of reaching the timer.
    statsTimer_ = clock_.periodic(interval, [this] { detach(pollStats(), "statistics"); });
}

// Reads the connection's statistics once and updates the figures from inbound video and the
// succeeded candidate pair. A host then sends its bandwidth report, while a viewer merges the
// host's last report into the sample. The result is published as statsSample_.
QCoro::Task<> WebRtcSessionManager::pollStats() {
    auto pc = peerConnection_;
    if (!pc) co_return;
    std::weak_ptr<char> alive = alive_;
    const auto epoch = epoch_;
    webrtc::StatsReports reports;
    try {
        // A failed read skips this tick silently; the previous figures stay.
        reports = co_await pc->getStats();
    } catch (...) {
        co_return;
    }
    // The session may have ended or been replaced while the statistics were read.
    if (alive.expired() || epoch_ != epoch) co_return;
    // Accepts only finite numbers that are not stored as strings, so a numeric-looking text value
    // never counts as a figure.
    const auto number = [](const QVariantMap& values, const char* key) -> std::optional<double> {
        const auto it = values.find(QString::fromLatin1(key));
        if (it == values.end()) return std::nullopt;
        bool ok = false;
        const double value = it->toDouble(&ok);
        if (!ok || !std::isfinite(value) || it->typeId() == QMetaType::QString) return std::nullopt;
        return value;
    };
    SessionStatsSample sample;
    sample.at = clock_.now();
    for (const auto& report : reports) {
        const auto& v = report.values;
        if (report.type == QLatin1String("inbound-rtp") &&
            v.value(QStringLiteral("kind")).toString() == QLatin1String("video")) {
            if (auto fps = number(v, "framesPerSecond")) {
                // The member holds the rounded value for display; the sample keeps the exact one.
                statsFps_ = int(std::lround(*fps));
                sample.fps = *fps;
            }
            // Width and height are truncated, not rounded.
            if (auto w = number(v, "frameWidth")) statsFrameWidth_ = int(*w);
            if (auto h = number(v, "frameHeight")) statsFrameHeight_ = int(*h);
            if (auto bytes = number(v, "bytesReceived")) {
                const auto now = clock_.now();
                const auto received = std::int64_t(*bytes);
                // No rate is computed on the first reading or when the counter is lower than
                // before. For example, 250,000 more bytes over 1000 ms gives 250000 × 8 / 1000 / 1
                // = 2000 kbps.
                if (statsSampledAt_ && received >= statsBytesReceived_) {
                    const auto elapsedMs =
                        std::chrono::duration_cast<Millis>(now - *statsSampledAt_).count();
                    const double seconds = double(elapsedMs) / 1000.0;
                    // Guards the division when both readings fall in the same millisecond.
                    if (seconds > 0) {
                        statsKbps_ = int(std::lround(double(received - statsBytesReceived_) * 8.0 /
                                                     1000.0 / seconds));
                        sample.kbps =
                            double(received - statsBytesReceived_) * 8.0 / 1000.0 / seconds;
                    }
                }
                // The new reading becomes the baseline whether or not a rate was computed.
                statsBytesReceived_ = received;
                statsSampledAt_ = now;
            }
            recordStreamFigures(v, sample);
        } else if (report.type == QLatin1String("candidate-pair") &&
                   v.value(QStringLiteral("state")).toString() == QLatin1String("succeeded")) {
            if (auto rtt = number(v, "currentRoundTripTime")) {
                // The round-trip time is reported in seconds: 0.045 becomes 45 ms.
                statsRttMs_ = int(std::lround(*rtt * 1000.0));
                sample.rttMs = *rtt * 1000.0;
            }
        }
    }
    // Only one of the two runs, by role: the host sends figures and the viewer merges the received
    // ones.
    if (role_ == SessionRole::host) reportBandwidth(reports);
    if (role_ == SessionRole::client) addBandwidthReport(sample);
    if (renderer_) {
        // Render time comes from the renderer's running totals against the previous reading; the
        // first reading only sets the baseline for the next.
        const TimedCount render{renderer_->totalPresentSeconds(), renderer_->framesPresented()};
        sample.renderMs = meanMsBetween(statsRender_, render);
        statsRender_ = render;
    }
    statsSample_ = sample;
    notify();
    emit statsSampled();
}

// Host side. Collects target, sent and estimated rates from outbound video and the succeeded
// candidate pair, then sends them to the viewer over the control channel.
void WebRtcSessionManager::reportBandwidth(const webrtc::StatsReports& reports) {
    const auto number = [](const QVariantMap& values, const char* key) -> std::optional<double> {
        const auto it = values.find(QString::fromLatin1(key));
        // Unlike the viewer's parser, this one also rejects negative values.
        if (it == values.end() || it->typeId() == QMetaType::QString) return std::nullopt;
        bool ok = false;
        const double value = it->toDouble(&ok);
        if (!ok || !std::isfinite(value) || value < 0) return std::nullopt;
        return value;
    };
    // Converts bits per second to kbps, capped at kMaxReportedKbps: 3,200,000 becomes 3200.
    const auto kbps = [](std::optional<double> bitsPerSecond) -> std::optional<int> {
        if (!bitsPerSecond) return std::nullopt;
        return int(std::lround(
            std::min(*bitsPerSecond / 1000.0, double(InputProtocol::kMaxReportedKbps))));
    };
    BandwidthReportMessage report;
    for (const auto& r : reports) {
        const auto& v = r.values;
        if (r.type == QLatin1String("outbound-rtp") &&
            v.value(QStringLiteral("kind")).toString() == QLatin1String("video")) {
            report.targetKbps = kbps(number(v, "targetBitrate"));
            report.networkLimited = v.value(QStringLiteral("qualityLimitationReason")).toString() ==
                                    QLatin1String("bandwidth");
            if (auto bytes = number(v, "bytesSent")) {
                const ByteCount sent{clock_.now(), std::int64_t(*bytes)};
                // The rate is scaled by 1000 into kbps()'s bits-per-second input, so it gets the
                // same cap and rounding as the other figures.
                if (const auto rate = kbpsBetween(statsSent_, sent))
                    report.sentKbps = kbps(*rate * 1000.0);
                // The baseline advances even when no rate could be derived yet.
                statsSent_ = sent;
            }
        } else if (r.type == QLatin1String("candidate-pair") &&
                   v.value(QStringLiteral("state")).toString() == QLatin1String("succeeded")) {
            // If several pairs have succeeded, the last one read wins.
            if (auto estimate = kbps(number(v, "availableOutgoingBitrate")))
                report.estimateKbps = estimate;
        }
    }
    // A tick that read none of the figures (no video going out yet) sends
    // nothing: the viewer's figures stay empty rather than showing zeros.
    if (!report.estimateKbps && !report.targetKbps && !report.sentKbps) return;
    sendControlMessage(QString::fromStdString(InputProtocol::encodeBandwidthReport(report)));
}

// Viewer side. Copies the host's latest report into the sample, unless there is none or it is
// older than kBandwidthReportMaxAge; then those fields stay empty.
void WebRtcSessionManager::addBandwidthReport(SessionStatsSample& sample) const {
    if (!bandwidthReport_ || clock_.now() - bandwidthReportAt_ > kBandwidthReportMaxAge) return;
    const auto figure = [](const std::optional<int>& kbps) -> std::optional<double> {
        if (!kbps) return std::nullopt;
        return double(*kbps);
    };
    sample.estimateKbps = figure(bandwidthReport_->estimateKbps);
    sample.targetKbps = figure(bandwidthReport_->targetKbps);
    sample.sentKbps = figure(bandwidthReport_->sentKbps);
    sample.networkLimited = bandwidthReport_->networkLimited;
}

// Loss, jitter, jitter-buffer and decode figures from one inbound video report. Each figure except
// jitter uses counters kept in a member from the previous tick as its baseline.
void WebRtcSessionManager::recordStreamFigures(const QVariantMap& v, SessionStatsSample& sample) {
    const auto number = [&v](const char* key) -> std::optional<double> {
        const auto it = v.find(QString::fromLatin1(key));
        if (it == v.end() || it->typeId() == QMetaType::QString) return std::nullopt;
        bool ok = false;
        const double value = it->toDouble(&ok);
        if (!ok || !std::isfinite(value)) return std::nullopt;
        return value;
    };
    const auto received = number("packetsReceived");
    const auto lost = number("packetsLost");
    // Both counters are needed; if either is missing, the old baseline is kept for the next tick.
    if (received && lost) {
        const PacketCounters counters{std::int64_t(*received), std::int64_t(*lost)};
        sample.lossPercent = lossPercentBetween(statsPackets_, counters);
        statsPackets_ = counters;
    }
    // Reported in seconds.
    if (auto jitter = number("jitter"); jitter && *jitter >= 0) sample.jitterMs = *jitter * 1000.0;
    // Needs both the total and the event count. Only then is the mean computed against the
    // previous reading and the baseline advanced.
    const auto timed = [&](const char* total, const char* count, std::optional<TimedCount>& last,
                           std::optional<double>& out) {
        const auto seconds = number(total);
        const auto events = number(count);
        if (!seconds || !events) return;
        const TimedCount now{*seconds, std::int64_t(*events)};
        out = meanMsBetween(last, now);
        last = now;
    };
    timed("jitterBufferDelay", "jitterBufferEmittedCount", statsJitterBuffer_,
          sample.jitterBufferMs);
    timed("totalDecodeTime", "framesDecoded", statsDecode_, sample.decodeMs);
}

}  // namespace pellory
