#pragma once

#include "core/audio/render_device.h"

namespace remote_input {

// Shared-mode playback on the default render endpoint (console role), with
// a 140 ms buffer and the audio engine converting the fed format. Runs in
// the COM apartment of the platform thread.
class WasapiRenderDevice : public RenderDevice {
public:
    std::unique_ptr<RenderStream> open(std::uint32_t sampleRate, std::uint32_t channels) override;
};

}  // namespace remote_input
