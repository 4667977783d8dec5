#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/audio/adpcm_encoder.h"

namespace remote_input {

// Builds the desktop-audio packets the host sends: 20 ms of 48 kHz stereo as
// IMA ADPCM, each packet carrying the encoder state it starts from so that
// it decodes on its own.
//
// Layout (little-endian): "PA", sequence u16, sample rate u16 (48000),
// channels u8 (2), codec u8 (1 = ADPCM), frames u16 (960), left predictor
// i16, left index u8, right index u8, right predictor i16, then one byte per
// frame: left code in the low nibble, right code in the high nibble.
class AudioPacketEncoder {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr std::size_t kFramesPerPacket = 960;
    static constexpr std::size_t kSamplesPerBlock = kFramesPerPacket * kChannels;
    static constexpr std::size_t kHeaderBytes = 16;
    static constexpr std::size_t kPacketBytes = kHeaderBytes + kFramesPerPacket;

    using Packet = std::array<std::uint8_t, kPacketBytes>;

    // Encodes one block of 960 interleaved stereo frames (1920 samples) and
    // advances the sequence number.
    Packet EncodeBlock(std::span<const std::int16_t, kSamplesPerBlock> block);

    // Both channels start again from predictor 0 and index 0.
    void ResetEncoderState();

    std::uint16_t sequence() const { return sequence_; }
    const AdpcmChannelState& left() const { return left_; }
    const AdpcmChannelState& right() const { return right_; }

private:
    std::uint16_t sequence_ = 0;
    AdpcmChannelState left_;
    AdpcmChannelState right_;
};

// Decides which blocks are sent: sound always; after sound stops, three more
// quiet blocks (60 ms); then nothing until sound returns, and the encoder
// restarts from a fresh state so the next packet needs no history. A quiet
// block has no sample with an absolute value above 2. Nothing is sent while
// the machine is silent from the start.
class SilenceGatedEncoder {
public:
    static constexpr int kQuietPeak = 2;
    static constexpr int kQuietBlocksSent = 3;

    // The packet for this block, or none when the block is dropped.
    std::optional<AudioPacketEncoder::Packet> ProcessBlock(
        std::span<const std::int16_t, AudioPacketEncoder::kSamplesPerBlock> block);

    const AudioPacketEncoder& encoder() const { return encoder_; }

private:
    AudioPacketEncoder encoder_;
    int silent_run_ = kQuietBlocksSent;
};

// Largest absolute sample value of a block.
int PeakOf(std::span<const std::int16_t> samples);

}  // namespace remote_input
