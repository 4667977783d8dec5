#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "congestion/bandwidth_controller.h"

namespace pellory::webrtc::test {

// A path with one bottleneck, for driving a BandwidthController on a manual
// clock: a paced sender at the controller's target, a FIFO queue in front
// of a link of some capacity (which may change over time), tail drop when
// the queue holds more than `maxQueueMs` of data, random loss behind the
// bottleneck, a fixed propagation delay each way plus jitter, and a receiver that sends
// transport feedback every `feedbackIntervalMs` and a receiver report every
// second. Feedback and reports do not reach the sender from
// `feedbackStopsAtMs` until `feedbackResumesAtMs`.
struct LinkModel {
    // (from ms, capacity kbps), in time order; the first entry starts at 0.
    std::vector<std::pair<std::int64_t, int>> capacity;
    std::int64_t oneWayDelayMs = 25;
    std::int64_t maxQueueMs = 300;  // 0: the queue never drops
    double randomLoss = 0.0;
    // Extra delay behind the bottleneck, uniform in [0, jitterMs], order kept.
    std::int64_t jitterMs = 0;
    std::int64_t feedbackIntervalMs = 50;
    std::optional<std::int64_t> feedbackStopsAtMs;
    std::optional<std::int64_t> feedbackResumesAtMs;  // none: stopped for good
    unsigned seed = 1;
};

struct TraceSample {
    std::int64_t atMs;
    int targetKbps;
    int capacityKbps;
    bool networkLimited;
    double queueDelayMs;  // what a packet sent now waits in the queue
};

struct Trace {
    std::vector<TraceSample> samples;  // every 100 ms
    int packetsSent = 0;
    int packetsLostInQueue = 0;
    int packetsLostAtRandom = 0;
};

class BottleneckLink {
public:
    BottleneckLink(LinkModel model, BandwidthController& controller)
        : model_(std::move(model)), controller_(controller), random_(model_.seed) {}

    Trace run(std::int64_t durationMs);

private:
    static constexpr int kPacketBytes = 1200;
    // The receiver's clock has its own origin.
    static constexpr std::int64_t kReceiverClockOffsetUs = 987'654'321;

    struct Sent {
        std::int64_t sendUs;
        std::optional<std::int64_t> arrivalUs;
    };
    struct Delivery {
        std::int64_t atMs;
        std::vector<PacketFeedback> feedback;
        std::optional<std::pair<double, double>> report;  // fraction lost, rtt ms
    };

    int capacityAt(std::int64_t ms) const;
    void sendUntil(std::int64_t endUs);
    void receiverFeedback(std::int64_t nowMs);
    void receiverReport(std::int64_t nowMs);
    void deliver(std::int64_t nowMs);
    bool delivers(std::int64_t atMs) const {
        if (!model_.feedbackStopsAtMs || atMs < *model_.feedbackStopsAtMs) return true;
        return model_.feedbackResumesAtMs && atMs >= *model_.feedbackResumesAtMs;
    }

    LinkModel model_;
    BandwidthController& controller_;
    std::mt19937 random_;
    Trace trace_;
    std::vector<Sent> sent_;
    std::int64_t nextSendUs_ = 0;
    std::int64_t linkFreeUs_ = 0;
    std::int64_t lastArrivalUs_ = 0;
    std::size_t reportedUpTo_ = 0;
    std::size_t reportCountedUpTo_ = 0;
    std::deque<Delivery> inFlight_;
};

}  // namespace pellory::webrtc::test
