#include "core/audio/audio_player.h"

namespace remote_input {

void AudioPlayer::feed(std::span<const std::uint8_t> pcm, std::int64_t sampleRate,
                       std::int64_t channels) {
    if (pcm.size() <= 3 || sampleRate < kMinSampleRate || (channels != 1 && channels != 2)) return;
    if (sampleRate > UINT32_MAX) return;
    const auto rate = static_cast<std::uint32_t>(sampleRate);
    const auto count = static_cast<std::uint32_t>(channels);
    if (!stream_ || rate != sampleRate_ || count != channels_) {
        if (!reopen(rate, count)) return;
    }
    const std::size_t frames = pcm.size() / (count * 2);
    if (frames == 0) return;
    const std::optional<std::uint32_t> padding = stream_->padding();
    if (!padding) {
        close();
        return;
    }
    // More than 110 ms waiting: drop this call rather than add latency.
    if (*padding > static_cast<std::uint64_t>(rate) * 11 / 100) return;
    if (frames + *padding > bufferFrames_) return;
    stream_->write(pcm.data(), static_cast<std::uint32_t>(frames));
}

bool AudioPlayer::reopen(std::uint32_t sampleRate, std::uint32_t channels) {
    close();
    stream_ = device_.open(sampleRate, channels);
    if (!stream_) return false;
    bufferFrames_ = stream_->bufferFrames();
    sampleRate_ = sampleRate;
    channels_ = channels;
    return true;
}

void AudioPlayer::close() {
    stream_.reset();
    bufferFrames_ = 0;
    sampleRate_ = 0;
    channels_ = 0;
}

}  // namespace remote_input
