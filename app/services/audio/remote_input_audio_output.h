#pragma once

#include "remote_input/remote_input.h"
#include "services/audio/desktop_audio_output.h"

namespace pellory {

// Desktop-audio playback through the host services ("feedAudioPcm",
// "stopAudioPlayback" on the channel "remote_input").
class RemoteInputAudioOutput final : public DesktopAudioOutput {
public:
    QCoro::Task<> feedAudioPcm(QByteArray pcm, int channels, int sampleRate) override {
        return RemoteInput::feedAudioPcm(std::move(pcm), channels, sampleRate);
    }
    QCoro::Task<> stopAudioPlayback() override { return RemoteInput::stopAudioPlayback(); }
};

}  // namespace pellory
