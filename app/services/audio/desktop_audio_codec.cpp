/*
 * Turns one audio-channel packet into interleaved 16-bit samples after checking its header. Codec
 * 0 is raw little-endian PCM. Codec 1 is 4-bit IMA ADPCM, and each channel's starting predictor
 * and step index sit in the header, so a packet decodes without earlier ones.
 */
#include "services/audio/desktop_audio_codec.h"

#include <algorithm>
#include <array>

#include "base/ima_adpcm_tables.h"

namespace pellory {
namespace {

using ima_adpcm::kIndexTable;
using ima_adpcm::kMaxIndex;
using ima_adpcm::kStepTable;

std::uint16_t u16(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
}

std::int16_t i16(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::int16_t>(u16(p, at));
}

class AdpcmDecoder {
public:
    // An out-of-range starting index from the packet is clamped into the step table rather than
    // rejecting the packet.
    AdpcmDecoder(std::int16_t predictor, int index)
        : predictor_(predictor), index_(std::clamp(index, 0, kMaxIndex)) {}

    // With step 16 and code 5, diff is 2 + 16 + 4 = 22, and it is added because bit 8 is clear.
    // The result is clamped to the 16-bit range, and the index moves by the table entry.
    std::int16_t decode(unsigned code) {
        const int step = kStepTable[static_cast<std::size_t>(index_)];
        int diff = step >> 3;
        if (code & 4) diff += step;
        if (code & 2) diff += step >> 1;
        if (code & 1) diff += step >> 2;
        predictor_ = std::clamp((code & 8) ? predictor_ - diff : predictor_ + diff, -32768, 32767);
        index_ = std::clamp(index_ + kIndexTable[code & 15], 0, kMaxIndex);
        return static_cast<std::int16_t>(predictor_);
    }

private:
    int predictor_;
    int index_;
};

}  // namespace

std::optional<DecodedAudioFrame> DesktopAudioCodec::tryDecodePacket(
    std::span<const std::uint8_t> packet) {
    // Anything shorter than the header, or without the two fixed marker bytes, is rejected.
    if (packet.size() < kHeaderBytes || packet[0] != 0x50 || packet[1] != 0x41) {
        return std::nullopt;
    }
    DecodedAudioFrame frame;
    frame.sequence = u16(packet, 2);
    frame.sampleRate = u16(packet, 4);
    frame.channels = packet[6];
    const std::uint8_t codec = packet[7];
    const std::size_t frames = u16(packet, 8);
    if (frame.channels != 1 && frame.channels != 2) return std::nullopt;
    if (frame.sampleRate < kMinSampleRate || frame.sampleRate > kMaxSampleRate) {
        return std::nullopt;
    }
    if (frames == 0 || frames > static_cast<std::size_t>(kMaxFrames)) return std::nullopt;
    const std::size_t channels = static_cast<std::size_t>(frame.channels);
    const auto payload = packet.subspan(kHeaderBytes);

    if (codec == 0) {
        const std::size_t count = frames * channels;
        // Extra payload bytes are ignored. For example, 480 stereo frames need 1920 bytes.
        if (payload.size() < count * 2) return std::nullopt;
        frame.samples.resize(count);
        for (std::size_t i = 0; i < count; ++i) frame.samples[i] = i16(payload, 2 * i);
        return frame;
    }
    if (codec != 1) return std::nullopt;

    // Stereo uses one byte per frame, low nibble left and high nibble right. Mono packs two frames
    // per byte, low nibble first, so 5 frames need 3 bytes.
    const std::size_t needed = channels == 2 ? frames : (frames + 1) / 2;
    if (payload.size() < needed) return std::nullopt;
    frame.samples.resize(frames * channels);
    // Bytes 10-11 and 12 hold the first channel's predictor and index. The second channel's index
    // is byte 13 and its predictor is bytes 14-15.
    AdpcmDecoder first(i16(packet, 10), packet[12]);
    if (channels == 2) {
        AdpcmDecoder second(i16(packet, 14), packet[13]);
        for (std::size_t i = 0; i < frames; ++i) {
            frame.samples[2 * i] = first.decode(payload[i] & 0x0f);
            frame.samples[2 * i + 1] = second.decode(payload[i] >> 4);
        }
    } else {
        for (std::size_t i = 0; i < frames; ++i) {
            const std::uint8_t byte = payload[i / 2];
            frame.samples[i] = first.decode((i % 2 == 0) ? (byte & 0x0f) : (byte >> 4));
        }
    }
    return frame;
}

}  // namespace pellory
