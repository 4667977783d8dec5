#pragma once

namespace pellory {

// What became of the local clipboard text the viewer tried to send.
enum class ClipboardSync {
    sent,
    empty,
    // The text does not fit in one control message (see
    // WebRtcSessionManager::kMaxClipboardBytes); nothing was sent.
    tooLarge,
    channelNotReady,
};

}  // namespace pellory
