#pragma once

#include "core/audio/capture_device.h"

namespace remote_input {

// Loopback capture of the default render endpoint (console role) in shared
// mode: 48 kHz stereo 16-bit when the audio engine converts for us, else
// the endpoint's mix format, converted by the capture loop.
class WasapiCaptureDevice : public CaptureDevice {
public:
    void threadStarted() override;
    void threadEnding() override;
    std::unique_ptr<CaptureStream> open() override;

private:
    bool comInitialised_ = false;
};

}  // namespace remote_input
