#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"

namespace pellory {

// What one statistics tick measured, beyond the one-line statistics: each
// figure is missing when the tick had nothing to measure it from (no earlier
// tick, no packets or frames since, a counter that restarted), so that a
// graph shows a gap there rather than a made-up zero.
struct SessionStatsSample {
    WallTime at{};
    std::optional<double> fps;
    std::optional<double> kbps;
    std::optional<double> rttMs;
    // Packets lost among those expected since the previous tick, in percent.
    std::optional<double> lossPercent;
    // Interarrival jitter of the video packets as the receiver estimates it.
    std::optional<double> jitterMs;
    // Mean time a video packet spent in the jitter buffer since the previous tick.
    std::optional<double> jitterBufferMs;
    // Mean time per frame in the decoder since the previous tick.
    std::optional<double> decodeMs;
    // Mean time from a frame reaching the view to the end of its drawing.
    std::optional<double> renderMs;
    // From the host's latest bandwidth report, when it sends them: its
    // estimate of what the path carries, the rate its encoder is held to,
    // and what the video actually sent.
    std::optional<double> estimateKbps;
    std::optional<double> targetKbps;
    std::optional<double> sentKbps;
    // The host holds the video below its preset's maximum for the network.
    bool networkLimited = false;
};

// The cumulative packet counters of a received stream at one tick.
struct PacketCounters {
    std::int64_t received = 0;
    std::int64_t lost = 0;
};

// Loss between two readings of the same stream's counters, in percent of the
// packets expected meanwhile. None without an earlier reading, when nothing
// was expected, or when the received count went down (a new stream restarted
// its counters).
std::optional<double> lossPercentBetween(const std::optional<PacketCounters>& previous,
                                         const PacketCounters& current);

// A cumulative count of bytes sent or received, at the tick that read it.
struct ByteCount {
    WallTime at{};
    std::int64_t bytes = 0;
};

// Kilobits per second between two readings of the same counter. None without
// an earlier reading, when no time passed, or when the count went down (a new
// stream restarted it).
std::optional<double> kbpsBetween(const std::optional<ByteCount>& previous,
                                  const ByteCount& current);

// A cumulative total of time (seconds) over a cumulative count of events.
struct TimedCount {
    double totalSeconds = 0;
    std::int64_t count = 0;
};

// Mean milliseconds per event between two readings. None without an earlier
// reading, without new events, or when either total went down (restarted).
std::optional<double> meanMsBetween(const std::optional<TimedCount>& previous,
                                    const TimedCount& current);

}  // namespace pellory
