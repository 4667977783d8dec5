/*
 * Converts the WebRTC enums for media kind, SDP type, peer connection, ICE and data channel states
 * to lowercase names, and parses an SDP type back from its name. It also holds the checks that
 * every data channel implementation runs before sending, and the track list of a media stream
 * together with its factory. The parser is built on toString, so the names it accepts are exactly
 * the names that toString produces.
 */
#include <QUuid>

#include <algorithm>

#include "webrtc/data_channel.h"
#include "webrtc/media.h"
#include "webrtc/types.h"

namespace pellory::webrtc {

QString toString(MediaKind kind) {
    // Any kind other than Audio yields "video".
    return kind == MediaKind::Audio ? QStringLiteral("audio") : QStringLiteral("video");
}

QString toString(SdpType type) {
    switch (type) {
        case SdpType::Offer:
            return QStringLiteral("offer");
        case SdpType::PrAnswer:
            return QStringLiteral("pranswer");
        case SdpType::Answer:
            return QStringLiteral("answer");
        case SdpType::Rollback:
            return QStringLiteral("rollback");
    }
    // Reached only for a value outside the listed enumerators, such as an integer cast to SdpType;
    // the result is an empty string.
    return {};
}

std::optional<SdpType> sdpTypeFromString(const QString& text) {
    // Each type's name is compared in turn, and the match is case-sensitive: "offer" gives Offer,
    // while "Offer" gives nullopt.
    for (auto type : {SdpType::Offer, SdpType::PrAnswer, SdpType::Answer, SdpType::Rollback}) {
        if (toString(type) == text) return type;
    }
    return std::nullopt;
}

QString toString(PeerConnectionState state) {
    switch (state) {
        case PeerConnectionState::New:
            return QStringLiteral("new");
        case PeerConnectionState::Connecting:
            return QStringLiteral("connecting");
        case PeerConnectionState::Connected:
            return QStringLiteral("connected");
        case PeerConnectionState::Disconnected:
            return QStringLiteral("disconnected");
        case PeerConnectionState::Failed:
            return QStringLiteral("failed");
        case PeerConnectionState::Closed:
            return QStringLiteral("closed");
    }
    return {};
}

QString toString(IceConnectionState state) {
    switch (state) {
        case IceConnectionState::New:
            return QStringLiteral("new");
        case IceConnectionState::Checking:
            return QStringLiteral("checking");
        case IceConnectionState::Connected:
            return QStringLiteral("connected");
        case IceConnectionState::Completed:
            return QStringLiteral("completed");
        case IceConnectionState::Disconnected:
            return QStringLiteral("disconnected");
        case IceConnectionState::Failed:
            return QStringLiteral("failed");
        case IceConnectionState::Closed:
            return QStringLiteral("closed");
    }
    return {};
}

QString toString(DataChannelState state) {
    switch (state) {
        case DataChannelState::Connecting:
            return QStringLiteral("connecting");
        case DataChannelState::Open:
            return QStringLiteral("open");
        case DataChannelState::Closing:
            return QStringLiteral("closing");
        case DataChannelState::Closed:
            return QStringLiteral("closed");
    }
    return {};
}

// The state is checked first, so an empty message on a closed channel reports InvalidStateError
// rather than TypeError; for text, `bytes` is the UTF-8 length.
void checkOutgoingMessage(DataChannelState state, qsizetype bytes) {
    if (state != DataChannelState::Open) {
        throw WebRtcError(QStringLiteral("InvalidStateError"),
                          QStringLiteral("data channel is %1, not open").arg(toString(state)));
    }
    // An empty message would make the SCTP layer underneath close the channel.
    if (bytes == 0) {
        throw WebRtcError(QStringLiteral("TypeError"), QStringLiteral("empty message"));
    }
    // The limit is inclusive: a message of 65536 bytes passes, and one of 65537 bytes throws.
    if (bytes > kMaxDataChannelMessageSize) {
        throw WebRtcError(QStringLiteral("TypeError"),
                          QStringLiteral("message of %1 bytes exceeds the limit of %2")
                              .arg(bytes)
                              .arg(kMaxDataChannelMessageSize));
    }
}

void MediaStream::addTrack(TrackPtr track) {
    // A null track is ignored.
    if (!track) return;
    // Duplicates are found by pointer equality, so adding the same track twice keeps a single
    // entry at its first position.
    if (std::find(tracks_.begin(), tracks_.end(), track) == tracks_.end()) {
        tracks_.push_back(std::move(track));
    }
}

void MediaStream::removeTrack(const TrackPtr& track) {
    // Erase-remove drops every entry equal to `track`; a track that is not in the list leaves it
    // unchanged.
    tracks_.erase(std::remove(tracks_.begin(), tracks_.end(), track), tracks_.end());
}

std::vector<TrackPtr> MediaStream::byKind(MediaKind kind) const {
    std::vector<TrackPtr> out;
    for (const auto& t : tracks_) {
        // The matching tracks are returned in the order they were added.
        if (t->kind() == kind) out.push_back(t);
    }
    return out;
}

StreamPtr createLocalMediaStream(const QString& label) {
    // Each call makes a new stream, which callers share through the returned pointer.
    return std::make_shared<MediaStream>(label);
}

}  // namespace pellory::webrtc
