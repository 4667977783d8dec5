#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <span>

#include "services/audio/desktop_audio_output.h"

namespace pellory {

// The client's desktop-audio player: decodes packets, drops duplicates and
// packets older than the last one played, and hands the PCM to the native
// playback without waiting. Lost packets leave a gap; nothing is concealed
// or reordered.
class DesktopAudioPlayer {
public:
    explicit DesktopAudioPlayer(DesktopAudioOutput& output) : output_(output) {}

    void handlePacket(std::span<const std::uint8_t> packet);
    void handlePacket(const QByteArray& packet) {
        handlePacket(std::span(reinterpret_cast<const std::uint8_t*>(packet.constData()),
                               static_cast<std::size_t>(packet.size())));
    }
    void setMuted(bool muted);
    // Forgets the sequence (the next session may start anywhere) and stops
    // the native playback.
    void stop();
    // Playback needs no user action on the desktop; kept for the callers
    // that run it on platforms where it does.
    void unlockPlayback() {}

    bool muted() const { return muted_; }
    std::optional<std::uint16_t> lastSequence() const { return lastSequence_; }

private:
    DesktopAudioOutput& output_;
    std::optional<std::uint16_t> lastSequence_;
    bool muted_ = false;
};

}  // namespace pellory
