/*
 * Feeds PCM to a RenderStream that is opened lazily in the format fixed by the first valid call.
 * Each write first asks the stream for its padding, and a failed query drops the stream so that a
 * later call reopens it.
 */
#include "core/audio/audio_player.h"

namespace remote_input {

void AudioPlayer::feed(std::span<const std::uint8_t> pcm, std::int64_t sampleRate,
                       std::int64_t channels) {
    if (pcm.size() <= 3 || sampleRate < kMinSampleRate || (channels != 1 && channels != 2)) return;
    if (sampleRate > UINT32_MAX) return;
    const Format format{static_cast<std::uint32_t>(sampleRate),
                        static_cast<std::uint32_t>(channels)};
    if (!fixed_) fixed_ = format;
    if (format != *fixed_) {
        ++formatMismatches_;
        return;
    }
    if (!stream_ && !open()) return;
    const std::uint32_t rate = format.sampleRate;
    // Samples are 16-bit, so 3840 bytes of stereo give 960 frames; a trailing partial frame is
    // ignored.
    const std::size_t frames = pcm.size() / (format.channels * 2);
    if (frames == 0) return;
    const std::optional<std::uint32_t> padding = stream_->padding();
    if (!padding) {
        dropStream();
        return;
    }
    // More than 110 ms waiting: drop this call rather than add latency.
    if (*padding > static_cast<std::uint64_t>(rate) * 11 / 100) return;
    // A call that would overflow the buffer is dropped whole rather than cut.
    if (frames + *padding > bufferFrames_) return;
    stream_->write(pcm.data(), static_cast<std::uint32_t>(frames));
}

bool AudioPlayer::open() {
    stream_ = device_.open(fixed_->sampleRate, fixed_->channels);
    if (!stream_) return false;
    bufferFrames_ = stream_->bufferFrames();
    format_ = *fixed_;
    return true;
}

void AudioPlayer::dropStream() {
    stream_.reset();
    bufferFrames_ = 0;
    format_ = {};
}

void AudioPlayer::close() {
    dropStream();
    fixed_.reset();
}

}  // namespace remote_input
