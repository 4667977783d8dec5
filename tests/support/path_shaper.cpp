/*
 * Implements the per-packet decision of one path direction. Each offered packet is counted, then
 * goes through burst loss, random loss, a drop-tail queue measured against a virtual serialiser,
 * and a delay with jitter. The times linkFree_ and lastDeparture_ carry over from packet to
 * packet.
 */
#include "path_shaper.h"

#include <algorithm>

namespace pellory::test::path {

namespace {

using Time = DirectionShaper::Time;

// Serialisation time in nanoseconds. For example, 1500 bytes at 20 Mbit/s gives 1500·8e9/20e6 =
// 600000 ns, or 0.6 ms. Only called with rate > 0.
Time transmission(std::size_t bytes, std::uint64_t rate) {
    return Time(
        static_cast<std::int64_t>(static_cast<double>(bytes) * 8e9 / static_cast<double>(rate)));
}

}  // namespace

DirectionShaper::Decision DirectionShaper::offer(Time now, std::size_t bytes) {
    ++counters_.packetsIn;
    counters_.bytesIn += bytes;

    // The burst model moves on every packet, lost or not, so that bursts
    // are counted in packets.
    if (shape_.burst.enter > 0) {
        // The state is updated before its loss is drawn, so a packet that enters the bad state can
        // already be lost.
        bad_ = bad_ ? !chance(shape_.burst.leave) : chance(shape_.burst.enter);
        if (chance(bad_ ? shape_.burst.lossBad : shape_.burst.lossGood)) {
            ++counters_.lostBurst;
            return {Verdict::LostBurst};
        }
    } else {
        bad_ = false;
    }
    if (chance(shape_.loss)) {
        ++counters_.lostRandom;
        return {Verdict::LostRandom};
    }

    Time serialised = now;
    if (shape_.rate > 0) {
        // start − now is how long this packet waits behind earlier ones.
        const Time start = std::max(now, linkFree_);
        const Time own = transmission(bytes, shape_.rate);
        // For example, at 2 Mbit/s with a 100 ms queue, a 1500-byte packet takes 6 ms and is
        // dropped once its wait exceeds 94 ms.
        const Time limit = shape_.queueBytes > 0 ? transmission(shape_.queueBytes, shape_.rate)
                                                 : Time(shape_.queueTime);
        // A packet always fits an empty queue, however small the limit.
        if (start > now && (start - now) + own > limit) {
            ++counters_.droppedQueue;
            return {Verdict::QueueFull};
        }
        linkFree_ = start + own;
        serialised = linkFree_;
    }

    Time delay = shape_.delay;
    if (shape_.jitter.count() > 0) {
        const double spread =
            (unit_(random_) * 2 - 1) * static_cast<double>(Time(shape_.jitter).count());
        // Clamped at zero, so a large jitter never makes the delay negative.
        delay = std::max(Time(0), delay + Time(static_cast<std::int64_t>(spread)));
    }
    Time departure = serialised + delay;
    // Without reorder, a packet never leaves before the one in front of it, so jitter can only
    // hold packets back.
    if (!shape_.reorder) departure = std::max(departure, lastDeparture_);
    lastDeparture_ = std::max(lastDeparture_, departure);
    return {Verdict::Pass, departure};
}

}  // namespace pellory::test::path
