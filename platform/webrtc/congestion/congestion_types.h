#pragma once

#include <cstdint>
#include <optional>

namespace pellory::webrtc {

// What a quality preset allows the video sender to use.
struct BitrateBounds {
    int minKbps;
    int startKbps;
    int maxKbps;
};

// One media packet as transport-wide feedback reports it.
struct PacketFeedback {
    std::int64_t sendTimeUs;                    // sender's clock
    std::optional<std::int64_t> arrivalTimeUs;  // receiver's clock (its own origin); nullopt = lost
    int sizeBytes;
};

// What the delay trend says about the path's queue.
enum class DelaySignal { Normal, Overuse, Underuse };

}  // namespace pellory::webrtc
