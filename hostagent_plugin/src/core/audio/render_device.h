#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace remote_input {

// An open shared-mode stream on the default output device, playing
// interleaved signed 16-bit frames. Used on the platform thread only.
class RenderStream {
public:
    virtual ~RenderStream() = default;
    // Frames the stream's buffer holds.
    virtual std::uint32_t bufferFrames() const = 0;
    // Frames queued and not yet played; none when the stream failed.
    virtual std::optional<std::uint32_t> padding() = 0;
    // Queues `frames` frames; false when the stream refused them. Never
    // waits for room.
    virtual bool write(const std::uint8_t* data, std::uint32_t frames) = 0;
};

class RenderDevice {
public:
    virtual ~RenderDevice() = default;
    // A started stream with a buffer of about 140 ms, or none.
    virtual std::unique_ptr<RenderStream> open(std::uint32_t sampleRate,
                                               std::uint32_t channels) = 0;
};

}  // namespace remote_input
