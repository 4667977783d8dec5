#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace pellory::webrtc {

// The rate at which the receiver got our packets, from their arrival times
// (the receiver's clock): what the path actually carried recently. A
// decrease aims just below it, and an increase may not run far ahead of it.
class AckedBitrate {
public:
    void onReceived(std::int64_t arrivalTimeUs, int sizeBytes);
    // Nothing until the arrivals span enough time to mean something.
    std::optional<int> kbps() const;
    void reset() { samples_.clear(); }

private:
    struct Sample {
        std::int64_t arrivalUs;
        int bytes;
    };
    std::deque<Sample> samples_;
};

}  // namespace pellory::webrtc
