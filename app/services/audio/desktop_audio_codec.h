#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pellory {

// One decoded desktop-audio packet.
struct DecodedAudioFrame {
    std::uint16_t sequence = 0;
    int sampleRate = 0;
    int channels = 0;
    std::vector<std::int16_t> samples;  // interleaved, frames x channels
};

// The binary packets of the audio channel (16-byte little-endian header,
// then 16-bit PCM or IMA ADPCM). Every packet carries its own ADPCM start
// state, so each one decodes on its own.
class DesktopAudioCodec {
public:
    DesktopAudioCodec() = delete;

    static constexpr std::size_t kHeaderBytes = 16;
    static constexpr int kMinSampleRate = 8000;
    static constexpr int kMaxSampleRate = 96000;
    static constexpr int kMaxFrames = 4800;

    // None for a truncated or malformed packet.
    static std::optional<DecodedAudioFrame> tryDecodePacket(std::span<const std::uint8_t> packet);
};

}  // namespace pellory
