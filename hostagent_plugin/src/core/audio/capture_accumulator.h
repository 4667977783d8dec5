#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/audio/audio_packet_encoder.h"
#include "core/audio/capture_device.h"

namespace remote_input {

// The per-stream buffer between the device and the encoder: packets of any
// supported format go in as 48 kHz interleaved stereo 16-bit frames, whole
// 20 ms blocks come out. Formats other than the direct one are converted by
// stepping through the source at source rate / 48000 frames per output
// frame (nearest earlier frame, no filtering), carrying the fractional
// position from one packet into the next.
class CaptureAccumulator {
public:
    using Block = std::array<std::int16_t, AudioPacketEncoder::kSamplesPerBlock>;

    explicit CaptureAccumulator(const CaptureFormat& format);

    void append(const CapturedPacket& packet);

    // Cuts the oldest whole block; false when fewer than 960 frames wait.
    bool takeBlock(Block& block);

    std::size_t framesWaiting() const { return (samples_.size() - start_) / 2; }
    double position() const { return position_; }

private:
    void appendDirect(const CapturedPacket& packet);
    void appendConverted(const CapturedPacket& packet);
    std::int16_t sampleAt(const std::uint8_t* frame, int channel) const;

    CaptureFormat format_;
    std::vector<std::int16_t> samples_;
    std::size_t start_ = 0;
    double position_ = 0.0;
};

}  // namespace remote_input
