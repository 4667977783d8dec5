// tryDecodePacket on any bytes: a decoded packet is internally consistent and
// its samples, written back as a PCM packet, decode to the same frame.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "services/audio/desktop_audio_codec.h"

using pellory::DesktopAudioCodec;

// Any packet accepted must have one or two channels, a rate of 8–96 kHz, and 1–4800 frames that
// fill samples exactly. Its sequence must be bytes 2 and 3 read little-endian: 0x34, 0x12 gives
// 0x1234.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto frame = DesktopAudioCodec::tryDecodePacket(std::span(data, size));
    if (!frame) return 0;
    FUZZ_CHECK(frame->channels == 1 || frame->channels == 2);
    FUZZ_CHECK(frame->sampleRate >= 8000 && frame->sampleRate <= 96000);
    const std::size_t frames = frame->samples.size() / static_cast<std::size_t>(frame->channels);
    FUZZ_CHECK(frames >= 1 && frames <= 4800);
    FUZZ_CHECK(frames * static_cast<std::size_t>(frame->channels) == frame->samples.size());
    FUZZ_CHECK(frame->sequence == (data[2] | data[3] << 8));

    // Rebuilds the packet from the first 16 input bytes with byte 7 zeroed, then each sample in
    // little-endian order.
    std::vector<std::uint8_t> pcm(data, data + 16);
    pcm[7] = 0;
    for (const std::int16_t s : frame->samples) {
        // Example: sample -2 is written as 0xFE then 0xFF.
        pcm.push_back(static_cast<std::uint8_t>(s & 0xff));
        pcm.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(s) >> 8) & 0xff));
    }
    const auto again = DesktopAudioCodec::tryDecodePacket(pcm);
    FUZZ_CHECK(again && again->samples == frame->samples && again->channels == frame->channels &&
               again->sampleRate == frame->sampleRate && again->sequence == frame->sequence);
    return 0;
}
