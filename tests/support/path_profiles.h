#pragma once

// The network paths Pellory is tested and measured on, in one table shared by
// the tests, the benchmarks and the path emulator (plain C++, no Qt).
//
// Side A is the host (it sends the video), side B the viewer. "Down" is the
// host→viewer direction (A→B), the one that carries the video; "up" is
// viewer→host (input, feedback).

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace pellory::test::path {

using namespace std::chrono_literals;

// How one direction of the path treats each IP packet, in this order: random
// loss, bursty loss, a drop-tail queue, serialisation at `rate`, then a
// one-way delay of `delay` ± `jitter`.
struct Shape {
    // Bits per second of IP packets; 0: no limit (and no queue).
    std::uint64_t rate = 0;
    std::chrono::microseconds delay{0};
    // Each packet's delay is drawn uniformly from delay ± jitter (never below
    // zero). Packets still leave in the order they came, like from a real
    // queue, unless `reorder` is set.
    std::chrono::microseconds jitter{0};
    bool reorder = false;
    // Probability that a packet is lost, independently of the others.
    double loss = 0;
    // Gilbert–Elliott loss: a good and a bad state, moved between before
    // each packet with the probabilities `enter` (good→bad) and `leave`
    // (bad→good); each state loses a packet with its own probability. Off
    // while `enter` is 0.
    struct Burst {
        double enter = 0;
        double leave = 1;
        double lossGood = 0;
        double lossBad = 1;

        bool operator==(const Burst&) const = default;
    } burst;
    // Drop-tail queue before the serialiser, bounded in bytes or, when
    // `queueBytes` is 0, in time at the current rate.
    std::uint32_t queueBytes = 0;
    std::chrono::milliseconds queueTime{100};

    bool operator==(const Shape&) const = default;
};

// Bursty loss that loses `average` of all packets in bursts `meanBurst`
// packets long on average (every packet in the bad state is lost).
constexpr Shape::Burst burstyLoss(double average, double meanBurst) {
    const double leave = 1.0 / meanBurst;
    return Shape::Burst{average * leave / (1.0 - average), leave, 0.0, 1.0};
}

// Share of packets that `shape` loses in the long run.
constexpr double expectedLoss(const Shape& shape) {
    double bursty = 0;
    if (shape.burst.enter > 0) {
        const double bad = shape.burst.enter / (shape.burst.enter + shape.burst.leave);
        bursty = bad * shape.burst.lossBad + (1 - bad) * shape.burst.lossGood;
    }
    return 1 - (1 - shape.loss) * (1 - bursty);
}

// One stage of a profile; a profile with one stage is static. Each stage
// lasts `duration`; the last one lasts for ever (its duration is ignored).
struct Stage {
    std::chrono::milliseconds duration{0};
    Shape down;  // host → viewer (A → B)
    Shape up;    // viewer → host (B → A)
};

struct Profile {
    std::string_view name;
    std::span<const Stage> stages;
};

namespace detail {

constexpr std::uint64_t mbit(double value) { return static_cast<std::uint64_t>(value * 1e6); }

constexpr Shape shape(std::uint64_t rate, std::chrono::microseconds delay,
                      std::chrono::milliseconds queue = 100ms) {
    Shape s;
    s.rate = rate;
    s.delay = delay;
    s.queueTime = queue;
    return s;
}

constexpr Shape withJitter(Shape s, std::chrono::microseconds jitter) {
    s.jitter = jitter;
    return s;
}

constexpr Shape withLoss(Shape s, double loss) {
    s.loss = loss;
    return s;
}

constexpr Shape withBurst(Shape s, Shape::Burst burst) {
    s.burst = burst;
    return s;
}

// Half the round trip each way.
inline constexpr Stage kLan[] = {{0ms, shape(0, 100us), shape(0, 100us)}};
inline constexpr Stage kCable[] = {{0ms, shape(mbit(20), 15ms), shape(mbit(5), 15ms)}};
inline constexpr Stage kDsl[] = {{0ms, shape(mbit(8), 20ms), shape(mbit(1), 20ms)}};
// The jitter is per direction: what the viewer's jitter buffer sees on the
// video, one way.
inline constexpr Stage kMobile[] = {{0ms, withLoss(withJitter(shape(mbit(10), 30ms), 20ms), 0.005),
                                     withLoss(withJitter(shape(mbit(10), 30ms), 20ms), 0.005)}};
inline constexpr Stage kLoss1[] = {
    {0ms, withLoss(shape(mbit(20), 25ms), 0.01), withLoss(shape(mbit(20), 25ms), 0.01)}};
// Bursts of 4 packets on average.
inline constexpr Stage kBurst3[] = {{0ms, withBurst(shape(mbit(20), 25ms), burstyLoss(0.03, 4)),
                                     withBurst(shape(mbit(20), 25ms), burstyLoss(0.03, 4))}};
// Only the video's direction steps; the feedback path stays wide.
inline constexpr Stage kStep[] = {{10s, shape(mbit(20), 25ms), shape(mbit(20), 25ms)},
                                  {10s, shape(mbit(2), 25ms), shape(mbit(20), 25ms)},
                                  {0ms, shape(mbit(20), 25ms), shape(mbit(20), 25ms)}};
inline constexpr Stage kNarrow4[] = {{0ms, shape(mbit(4), 25ms), shape(mbit(4), 25ms)}};

}  // namespace detail

// LAN: no rate limit, ~0.2 ms round trip.
inline constexpr Profile kLan{"lan", detail::kLan};
// Cable: 20 Mbit/s down, 5 up, 30 ms round trip.
inline constexpr Profile kCable{"cable", detail::kCable};
// DSL: 8 Mbit/s down, 1 up, 40 ms round trip.
inline constexpr Profile kDsl{"dsl", detail::kDsl};
// Mobile: 10 Mbit/s, 60 ms round trip, ±20 ms jitter each way, 0.5 % loss.
inline constexpr Profile kMobile{"mobile", detail::kMobile};
// 1 % random loss each way, 20 Mbit/s, 50 ms round trip.
inline constexpr Profile kLoss1{"loss1", detail::kLoss1};
// 3 % loss in bursts each way, 20 Mbit/s, 50 ms round trip.
inline constexpr Profile kBurst3{"burst3", detail::kBurst3};
// Down 20 Mbit/s → 2 → 20, 10 s each; 50 ms round trip.
inline constexpr Profile kStep{"step", detail::kStep};
// 4 Mbit/s each way, 50 ms round trip, 100 ms queue.
inline constexpr Profile kNarrow4{"narrow4", detail::kNarrow4};

inline constexpr std::array<Profile, 8> kProfiles{kLan,   kCable,  kDsl,  kMobile,
                                                  kLoss1, kBurst3, kStep, kNarrow4};

// The table's profile called `name`, or nullptr.
constexpr const Profile* findProfile(std::string_view name) {
    for (const Profile& profile : kProfiles)
        if (profile.name == name) return &profile;
    return nullptr;
}

}  // namespace pellory::test::path
