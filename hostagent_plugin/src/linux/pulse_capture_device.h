#pragma once

#include "core/audio/capture_device.h"

namespace remote_input {

// Loopback capture on PulseAudio (and PipeWire's Pulse server): records the
// default sink's monitor source, converted by the server to 48 kHz stereo
// 16-bit, so streams are always in the direct format. A stream fails (and
// the capture loop opens a new one) when the server goes away, the sink is
// removed or another sink becomes the default.
class PulseCaptureDevice : public CaptureDevice {
public:
    std::unique_ptr<CaptureStream> open() override;
};

}  // namespace remote_input
