/*
 * Simulates one bottleneck path on a 1 ms manual clock and feeds what a receiver would see back
 * into a BandwidthController. Each millisecond, run calls sendUntil to pace packets at the
 * controller's current target and record each one in sent_ with its arrival time or its loss.
 * receiverFeedback and receiverReport turn packets already known at the receiver into deliveries,
 * queued in inFlight_ one one-way delay later. deliver hands due deliveries to the controller
 * unless the feedback outage covers them. linkFreeUs_, the time the link next falls idle, is the
 * queue state that sending, reports and trace samples all read.
 */
#include "bottleneck_link.h"

#include <algorithm>

namespace pellory::webrtc::test {

// The last entry starting at or before `ms` wins, and times before it fall back to the first
// entry. For example, {(0, 1000), (5000, 500)} at 6000 gives 500. capacity must hold at least one
// entry.
int BottleneckLink::capacityAt(std::int64_t ms) const {
    int kbps = model_.capacity.front().second;
    for (const auto& [fromMs, c] : model_.capacity) {
        if (ms >= fromMs) kbps = c;
    }
    return kbps;
}

void BottleneckLink::sendUntil(std::int64_t endUs) {
    // Each packet advances nextSendUs_ by its bits over the target: 1200 * 8 * 1000 / 1000 kbps =
    // 9600 us. The max with 1 keeps a zero target from dividing by zero.
    while (nextSendUs_ < endUs) {
        const std::int64_t sendUs = nextSendUs_;
        const std::int64_t capacityBps =
            static_cast<std::int64_t>(capacityAt(sendUs / 1000)) * 1000;
        Sent packet{sendUs, std::nullopt};
        // How long this packet would wait behind the packets already queued for the link.
        const std::int64_t waitUs = std::max<std::int64_t>(0, linkFreeUs_ - sendUs);
        ++trace_.packetsSent;
        // Tail drop: a dropped packet does not move linkFreeUs_, so it takes no link time.
        if (model_.maxQueueMs > 0 && waitUs > model_.maxQueueMs * 1000) {
            ++trace_.packetsLostInQueue;
        } else {
            // Serialization at the current capacity: 9600 bits at 1000 kbps is 9600 us after the
            // link frees up.
            const std::int64_t departureUs =
                std::max(sendUs, linkFreeUs_) +
                std::int64_t{kPacketBytes} * 8 * 1'000'000 / capacityBps;
            linkFreeUs_ = departureUs;
            // Random loss comes after the link has spent its time on the packet.
            if (std::bernoulli_distribution(model_.randomLoss)(random_)) {
                ++trace_.packetsLostAtRandom;
            } else {
                const std::int64_t jitterUs =
                    std::uniform_int_distribution<std::int64_t>(0, model_.jitterMs * 1000)(random_);
                // Taking the max with the previous arrival keeps jitter from reordering packets,
                // which receiverFeedback's early break relies on.
                lastArrivalUs_ =
                    std::max(lastArrivalUs_, departureUs + model_.oneWayDelayMs * 1000 + jitterUs);
                packet.arrivalUs = lastArrivalUs_;
            }
        }
        // Lost packets are recorded too, with no arrival, so feedback can report them as missing.
        sent_.push_back(packet);
        // Paced evenly at the target the controller gives now.
        nextSendUs_ += static_cast<std::int64_t>(kPacketBytes) * 8 * 1000 /
                       std::max(controller_.targetKbps(), 1);
    }
}

void BottleneckLink::receiverFeedback(std::int64_t nowMs) {
    // The receiver knows of a packet once it or a later one has arrived; in
    // a FIFO path a missing packet followed by an arrived one is lost.
    const std::int64_t nowUs = nowMs * 1000;
    std::optional<std::size_t> lastArrived;
    for (std::size_t i = reportedUpTo_; i < sent_.size(); ++i) {
        if (!sent_[i].arrivalUs) continue;
        // Arrivals never decrease, so the first future arrival ends the scan.
        if (*sent_[i].arrivalUs > nowUs) break;
        lastArrived = i;
    }
    // Nothing newly arrived means no feedback, and the trailing lost packets wait for a later
    // arrival.
    if (!lastArrived) return;
    Delivery d{nowMs + model_.oneWayDelayMs, {}, std::nullopt};
    for (std::size_t i = reportedUpTo_; i <= *lastArrived; ++i) {
        std::optional<std::int64_t> arrival;
        // Arrival times are moved onto the receiver's clock, and lost packets stay empty.
        if (sent_[i].arrivalUs) arrival = *sent_[i].arrivalUs + kReceiverClockOffsetUs;
        d.feedback.push_back({sent_[i].sendUs, arrival, kPacketBytes});
    }
    reportedUpTo_ = *lastArrived + 1;
    inFlight_.push_back(std::move(d));
}

// Counts the lost packets among those feedback has covered since the previous report. For example,
// 2 missing out of 40 gives a fraction of 0.05.
void BottleneckLink::receiverReport(std::int64_t nowMs) {
    const std::size_t end = reportedUpTo_;
    int lost = 0;
    for (std::size_t i = reportCountedUpTo_; i < end; ++i) {
        if (!sent_[i].arrivalUs) ++lost;
    }
    const std::size_t count = end - reportCountedUpTo_;
    reportCountedUpTo_ = end;
    const double fraction = count == 0 ? 0.0 : static_cast<double>(lost) / count;
    // The round trip as a sender report answered now would measure it.
    const double queueMs =
        static_cast<double>(std::max<std::int64_t>(0, linkFreeUs_ - nowMs * 1000)) / 1000.0;
    // With a 25 ms delay and 10 ms queued, this gives 60 ms.
    const double rttMs = static_cast<double>(2 * model_.oneWayDelayMs) + queueMs;
    inFlight_.push_back({nowMs + model_.oneWayDelayMs, {}, std::make_pair(fraction, rttMs)});
}

void BottleneckLink::deliver(std::int64_t nowMs) {
    while (!inFlight_.empty() && inFlight_.front().atMs <= nowMs) {
        Delivery d = std::move(inFlight_.front());
        inFlight_.pop_front();
        // A delivery dropped by the outage is consumed, not retried.
        if (!delivers(d.atMs)) continue;
        if (d.report) {
            controller_.onReceiverReport(nowMs, d.report->first, d.report->second);
        } else {
            controller_.onTransportFeedback(nowMs, d.feedback);
        }
    }
}

Trace BottleneckLink::run(std::int64_t durationMs) {
    for (std::int64_t ms = 0; ms < durationMs; ++ms) {
        sendUntil((ms + 1) * 1000);
        // feedbackIntervalMs must not be zero, since it is used as a modulus.
        if (ms % model_.feedbackIntervalMs == 0) receiverFeedback(ms);
        // One report per second, at 500 ms into the second.
        if (ms % 1000 == 500) receiverReport(ms);
        deliver(ms);
        // The controller ticks before the sample, so the sample shows the target after that tick.
        if (ms % 100 == 0) {
            controller_.onTick(ms);
            const double queueMs =
                static_cast<double>(std::max<std::int64_t>(0, linkFreeUs_ - ms * 1000)) / 1000.0;
            trace_.samples.push_back({ms, controller_.targetKbps(), capacityAt(ms),
                                      controller_.networkLimited(), queueMs});
        }
    }
    return trace_;
}

}  // namespace pellory::webrtc::test
