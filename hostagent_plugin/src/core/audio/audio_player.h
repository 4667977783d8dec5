#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/audio/render_device.h"

namespace remote_input {

// Viewer-side playback of the decoded desktop audio: plays what it is fed
// on the default output and keeps the latency bounded by dropping whole
// calls' data while more than 110 ms wait to be played. Invalid calls and
// failures are silent. Runs on the platform thread and never waits.
class AudioPlayer {
public:
    static constexpr std::int64_t kMinSampleRate = 8000;

    // `device` outlives the player.
    explicit AudioPlayer(RenderDevice& device) : device_(device) {}

    void feed(std::span<const std::uint8_t> pcm, std::int64_t sampleRate, std::int64_t channels);
    // Closes the stream; the next feed opens a new one.
    void close();

    bool isOpen() const { return stream_ != nullptr; }
    std::uint32_t sampleRate() const { return sampleRate_; }
    std::uint32_t channels() const { return channels_; }
    std::uint32_t bufferFrames() const { return bufferFrames_; }
    // Frames queued and not yet played; none without a working stream.
    std::optional<std::uint32_t> queuedFrames() {
        return stream_ ? stream_->padding() : std::nullopt;
    }

private:
    bool reopen(std::uint32_t sampleRate, std::uint32_t channels);

    RenderDevice& device_;
    std::unique_ptr<RenderStream> stream_;
    std::uint32_t bufferFrames_ = 0;
    std::uint32_t sampleRate_ = 0;
    std::uint32_t channels_ = 0;
};

}  // namespace remote_input
