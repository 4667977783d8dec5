/*
 * Turns two cumulative readings of one stream's counters, the previous tick's and the current one,
 * into a figure for the interval between them. Each function returns none, rather than a made-up
 * zero, when there is no earlier reading, nothing happened, or a counter went down.
 */
#include "services/session/session_stats.h"

#include <algorithm>

namespace pellory {

std::optional<double> lossPercentBetween(const std::optional<PacketCounters>& previous,
                                         const PacketCounters& current) {
    if (!previous || current.received < previous->received) return std::nullopt;
    const std::int64_t received = current.received - previous->received;
    // The lost count is received-versus-expected and drops when late or
    // duplicate packets arrive: a drop is no loss, not negative loss.
    const std::int64_t lost = std::max<std::int64_t>(0, current.lost - previous->lost);
    const std::int64_t expected = received + lost;
    if (expected <= 0) return std::nullopt;
    // For example, 190 packets received and 10 lost since the last tick give 10 of 200 expected,
    // which is 5 percent.
    return 100.0 * double(lost) / double(expected);
}

std::optional<double> kbpsBetween(const std::optional<ByteCount>& previous,
                                  const ByteCount& current) {
    if (!previous || current.bytes < previous->bytes) return std::nullopt;
    const auto elapsedMs = std::chrono::duration_cast<Millis>(current.at - previous->at).count();
    if (elapsedMs <= 0) return std::nullopt;
    // Bytes times 8 over milliseconds is kilobits per second: 250000 bytes in 2000 ms give 1000
    // kbps.
    return double(current.bytes - previous->bytes) * 8.0 / double(elapsedMs);
}

std::optional<double> meanMsBetween(const std::optional<TimedCount>& previous,
                                    const TimedCount& current) {
    if (!previous || current.count < previous->count ||
        current.totalSeconds < previous->totalSeconds)
        return std::nullopt;
    const std::int64_t events = current.count - previous->count;
    if (events <= 0) return std::nullopt;
    return (current.totalSeconds - previous->totalSeconds) * 1000.0 / double(events);
}

}  // namespace pellory
