#include "webrtc/packet_pacer.h"

#include <algorithm>

namespace pellory::webrtc {

std::int64_t PacketPacer::schedule(std::int64_t nowUs, std::int64_t bytes) {
    if (rateBps_ <= 0) return 0;
    // Idle time earns no credit beyond the burst: a link that was quiet for a
    // second cannot carry a second's worth of data at once.
    if (!started_ || nextFreeUs_ < nowUs) nextFreeUs_ = nowUs;
    started_ = true;
    const std::int64_t wait = std::max<std::int64_t>(0, nextFreeUs_ - nowUs - burstUs_);
    nextFreeUs_ += bytes * 8 * 1'000'000 / rateBps_;
    return wait;
}

}  // namespace pellory::webrtc
