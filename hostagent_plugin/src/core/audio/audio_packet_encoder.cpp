/*
 * Fills one fixed-size packet per 20 ms block. EncodeBlock writes a header with the sequence
 * number and both channels' ADPCM state before the block, then packs one left and one right code
 * per frame. SilenceGatedEncoder decides which blocks reach it.
 */
#include "core/audio/audio_packet_encoder.h"

#include <cstdlib>

namespace remote_input {
namespace {

void PutU16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value & 0xff);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

AudioPacketEncoder::Packet AudioPacketEncoder::EncodeBlock(
    std::span<const std::int16_t, kSamplesPerBlock> block) {
    Packet packet{};
    std::uint8_t* p = packet.data();
    p[0] = 0x50;
    p[1] = 0x41;
    // The header holds the state before encoding, which a decoder must start from; the sequence
    // number wraps after 65535.
    PutU16(p + 2, sequence_);
    PutU16(p + 4, static_cast<std::uint16_t>(kSampleRate));
    p[6] = kChannels;
    p[7] = 1;
    PutU16(p + 8, static_cast<std::uint16_t>(kFramesPerPacket));
    PutU16(p + 10, static_cast<std::uint16_t>(left_.predictor));
    p[12] = static_cast<std::uint8_t>(left_.index);
    p[13] = static_cast<std::uint8_t>(right_.index);
    PutU16(p + 14, static_cast<std::uint16_t>(right_.predictor));
    ++sequence_;

    for (std::size_t frame = 0; frame < kFramesPerPacket; ++frame) {
        const std::uint8_t leftCode = EncodeAdpcmSample(block[2 * frame], left_);
        const std::uint8_t rightCode = EncodeAdpcmSample(block[2 * frame + 1], right_);
        // Frame 0 with left code 3 and right code 10 becomes byte 0xA3.
        p[kHeaderBytes + frame] = static_cast<std::uint8_t>(leftCode | (rightCode << 4));
    }
    return packet;
}

void AudioPacketEncoder::ResetEncoderState() {
    left_ = {};
    right_ = {};
}

int PeakOf(std::span<const std::int16_t> samples) {
    int peak = 0;
    for (const std::int16_t s : samples) {
        const int magnitude = std::abs(static_cast<int>(s));
        if (magnitude > peak) peak = magnitude;
    }
    return peak;
}

std::optional<AudioPacketEncoder::Packet> SilenceGatedEncoder::ProcessBlock(
    std::span<const std::int16_t, AudioPacketEncoder::kSamplesPerBlock> block) {
    if (PeakOf(block) > kQuietPeak) {
        silent_run_ = 0;
    } else if (silent_run_ > kQuietBlocksSent - 1) {
        encoder_.ResetEncoderState();
        return std::nullopt;
    } else {
        ++silent_run_;
    }
    return encoder_.EncodeBlock(block);
}

}  // namespace remote_input
