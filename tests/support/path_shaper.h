#pragma once

#include "path_profiles.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>

namespace pellory::test::path {

// What happened to the packets of one direction.
struct DirectionCounters {
    std::uint64_t packetsIn = 0;
    std::uint64_t bytesIn = 0;
    std::uint64_t packetsOut = 0;
    std::uint64_t bytesOut = 0;
    std::uint64_t lostRandom = 0;    // Shape::loss
    std::uint64_t lostBurst = 0;     // Shape::burst
    std::uint64_t droppedQueue = 0;  // the drop-tail queue was full

    std::uint64_t dropped() const { return lostRandom + lostBurst + droppedQueue; }
};

// Decides, for one direction of the path, whether each packet gets through
// and when it leaves. Holds no packets: the caller keeps them until their
// time. Times are on a monotonic clock.
class DirectionShaper {
public:
    using Time = std::chrono::nanoseconds;

    explicit DirectionShaper(std::uint64_t seed) : random_(seed) {}

    // Takes effect for the next packet; packets already accepted keep their
    // times. The loss state (good/bad) carries over.
    void setShape(const Shape& shape) { shape_ = shape; }
    const Shape& shape() const { return shape_; }

    enum class Verdict { Pass, LostRandom, LostBurst, QueueFull };
    struct Decision {
        Verdict verdict;
        Time departure{0};  // when to hand the packet on (Pass only)
    };
    // A packet of `bytes` arrived at `now`; counts it in counters().
    Decision offer(Time now, std::size_t bytes);
    // The caller had no room for a packet of `bytes` that arrived.
    void refuse(std::size_t bytes) {
        ++counters_.packetsIn;
        counters_.bytesIn += bytes;
        ++counters_.droppedQueue;
    }
    // The caller handed on a packet of `bytes`.
    void delivered(std::size_t bytes) {
        ++counters_.packetsOut;
        counters_.bytesOut += bytes;
    }

    const DirectionCounters& counters() const { return counters_; }

private:
    bool chance(double probability) { return probability > 0 && unit_(random_) < probability; }

    Shape shape_;
    std::mt19937_64 random_;
    std::uniform_real_distribution<double> unit_{0.0, 1.0};
    bool bad_ = false;
    Time linkFree_{0};  // when the serialiser finishes what it holds
    Time lastDeparture_{0};
    DirectionCounters counters_;
};

}  // namespace pellory::test::path
