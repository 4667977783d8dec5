/*
 * Turns received desktop-audio packets into PCM for the native output. handlePacket decodes each
 * packet, drops it by its 16-bit sequence, and writes the samples as little-endian 16-bit values.
 * setMuted(true) goes through stop, which forgets the sequence and stops playback. The feed and
 * the stop are both handed to runInBackground without being awaited.
 */
#include "services/audio/desktop_audio_service.h"

#include <QtEndian>

#include "core/background.h"
#include "services/audio/desktop_audio_codec.h"

namespace pellory {

void DesktopAudioPlayer::handlePacket(std::span<const std::uint8_t> packet) {
    if (muted_) return;
    auto frame = DesktopAudioCodec::tryDecodePacket(packet);
    if (!frame) return;
    if (lastSequence_) {
        // The difference wraps modulo 65536, so last 65535 and new 2 give 3 (newer), while last 5
        // and new 3 give 65534 (older).
        const auto d = static_cast<std::uint16_t>(frame->sequence - *lastSequence_);
        // 0: a duplicate; above 32767: older than the last packet played.
        if (d == 0 || d > 32767) return;
    }
    lastSequence_ = frame->sequence;

    QByteArray pcm(static_cast<qsizetype>(frame->samples.size() * 2), Qt::Uninitialized);
    auto* out = reinterpret_cast<uchar*>(pcm.data());
    for (std::size_t i = 0; i < frame->samples.size(); ++i) {
        qToLittleEndian<qint16>(frame->samples[i], out + 2 * i);
    }
    runInBackground(QStringLiteral("audio playback"),
                    output_.feedAudioPcm(std::move(pcm), frame->channels, frame->sampleRate));
}

void DesktopAudioPlayer::setMuted(bool muted) {
    if (muted == muted_) return;
    muted_ = muted;
    if (muted) stop();
}

void DesktopAudioPlayer::stop() {
    lastSequence_.reset();
    runInBackground(QStringLiteral("audio playback stop"), output_.stopAudioPlayback());
}

}  // namespace pellory
