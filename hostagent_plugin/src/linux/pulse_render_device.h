#pragma once

#include "core/audio/render_device.h"

namespace remote_input {

// Playback on the default PulseAudio sink. The stream's buffer holds
// 140 ms; what is queued and not yet played is what the server has not
// asked for again. Writes never wait: the player checks room first.
class PulseRenderDevice : public RenderDevice {
public:
    std::unique_ptr<RenderStream> open(std::uint32_t sampleRate, std::uint32_t channels) override;
};

}  // namespace remote_input
