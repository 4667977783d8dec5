#pragma once

#include <QByteArray>

#include <qcoro/qcorotask.h>

namespace pellory {

// Native playback of decoded desktop audio, provided by the host services
// ("feedAudioPcm" and "stopAudioPlayback" on the host-services channel).
class DesktopAudioOutput {
public:
    virtual ~DesktopAudioOutput() = default;
    // Plays interleaved signed 16-bit little-endian PCM.
    virtual QCoro::Task<> feedAudioPcm(QByteArray pcm, int channels, int sampleRate) = 0;
    virtual QCoro::Task<> stopAudioPlayback() = 0;
};

}  // namespace pellory
