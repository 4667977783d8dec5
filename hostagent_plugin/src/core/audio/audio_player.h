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
//
// The first valid call after the player was created or closed fixes the
// format (rate and channel count) until the next close(); calls in another
// format are dropped. Opening a stream is a new connection to the sound
// server and may block the platform thread for up to a second, so the
// format a host sends must not decide how often that happens: a host sends
// one format for a whole session, and one that switched on every packet
// would otherwise cost a reopen per packet. A stream that failed is reopened
// in the same format by the next call.
class AudioPlayer {
public:
    static constexpr std::int64_t kMinSampleRate = 8000;

    // `device` outlives the player.
    explicit AudioPlayer(RenderDevice& device) : device_(device) {}

    void feed(std::span<const std::uint8_t> pcm, std::int64_t sampleRate, std::int64_t channels);
    // Closes the stream and forgets the format; the next feed opens a new
    // stream in its own format.
    void close();

    bool isOpen() const { return stream_ != nullptr; }
    // The format being played; 0 while no stream is open.
    std::uint32_t sampleRate() const { return stream_ ? format_.sampleRate : 0; }
    std::uint32_t channels() const { return stream_ ? format_.channels : 0; }
    std::uint32_t bufferFrames() const { return bufferFrames_; }
    // Frames queued and not yet played; none without a working stream.
    std::optional<std::uint32_t> queuedFrames() {
        return stream_ ? stream_->padding() : std::nullopt;
    }
    // Calls dropped because their format was not the fixed one.
    std::uint64_t formatMismatches() const { return formatMismatches_; }

private:
    struct Format {
        std::uint32_t sampleRate = 0;
        std::uint32_t channels = 0;
        bool operator==(const Format&) const = default;
    };

    bool open();
    void dropStream();

    RenderDevice& device_;
    std::unique_ptr<RenderStream> stream_;
    std::uint32_t bufferFrames_ = 0;
    // Fixed by the first valid call since construction or close().
    std::optional<Format> fixed_;
    Format format_;
    std::uint64_t formatMismatches_ = 0;
};

}  // namespace remote_input
