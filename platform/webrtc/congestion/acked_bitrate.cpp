#include "congestion/acked_bitrate.h"

#include <algorithm>

namespace pellory::webrtc {
namespace {

// Short enough that a capacity drop shows within a few round trips, long
// enough to span several frames and pacer bursts.
constexpr std::int64_t kWindowUs = 350'000;
constexpr std::int64_t kMinSpanUs = 100'000;

}  // namespace

void AckedBitrate::onReceived(std::int64_t arrivalTimeUs, int sizeBytes) {
    // A receiver clock that jumped back: the old arrivals mean nothing now.
    if (!samples_.empty() && arrivalTimeUs < samples_.back().arrivalUs - kWindowUs) {
        samples_.clear();
    }
    samples_.push_back({arrivalTimeUs, sizeBytes});
    const std::int64_t newest = std::max(arrivalTimeUs, samples_.back().arrivalUs);
    while (!samples_.empty() && samples_.front().arrivalUs <= newest - kWindowUs) {
        samples_.pop_front();
    }
}

std::optional<int> AckedBitrate::kbps() const {
    if (samples_.size() < 2) return std::nullopt;
    std::int64_t oldest = samples_.front().arrivalUs;
    std::int64_t newest = oldest;
    std::int64_t bytes = 0;
    for (const Sample& s : samples_) {
        oldest = std::min(oldest, s.arrivalUs);
        newest = std::max(newest, s.arrivalUs);
        bytes += s.bytes;
    }
    const std::int64_t span = newest - oldest;
    if (span < kMinSpanUs) return std::nullopt;
    // The first packet's bytes arrived before the span began.
    bytes -= samples_.front().bytes;
    return static_cast<int>(bytes * 8 * 1000 / span);
}

}  // namespace pellory::webrtc
