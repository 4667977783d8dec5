#pragma once

#include <QObject>

#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

#include "webrtc/data_channel.h"
#include "webrtc/media.h"
#include "webrtc/rtp_sender.h"
#include "webrtc/types.h"

namespace pellory::webrtc {

struct TrackEvent {
    TrackPtr track;
    std::vector<StreamPtr> streams;
};

// W3C RTCPeerConnection. Every operation is called on the owner's thread and
// every signal is emitted there. Asynchronous operations throw WebRtcError on
// failure.
class PeerConnection : public QObject {
    Q_OBJECT
public:
    virtual void addTransceiver(MediaKind kind, TransceiverDirection direction) = 0;
    virtual DataChannelPtr createDataChannel(const QString& label, DataChannelInit init) = 0;
    virtual QCoro::Task<SessionDescription> createOffer(OfferOptions options = {}) = 0;
    virtual QCoro::Task<SessionDescription> createAnswer() = 0;
    virtual QCoro::Task<> setLocalDescription(SessionDescription description) = 0;
    virtual QCoro::Task<> setRemoteDescription(SessionDescription description) = 0;
    virtual QCoro::Task<> addIceCandidate(IceCandidate candidate) = 0;
    virtual std::vector<SenderPtr> getSenders() const = 0;
    virtual SenderPtr addTrack(TrackPtr track, StreamPtr stream) = 0;
    virtual QCoro::Task<StatsReports> getStats() = 0;
    virtual void close() = 0;

    virtual PeerConnectionState connectionState() const = 0;
    virtual IceConnectionState iceConnectionState() const = 0;
    virtual std::optional<SessionDescription> localDescription() const = 0;
    virtual std::optional<SessionDescription> remoteDescription() const = 0;

signals:
    void iceCandidate(const pellory::webrtc::IceCandidate& candidate);
    void connectionStateChanged(pellory::webrtc::PeerConnectionState state);
    void iceConnectionStateChanged(pellory::webrtc::IceConnectionState state);
    void track(const pellory::webrtc::TrackEvent& event);
    void dataChannel(const pellory::webrtc::DataChannelPtr& channel);
    // The stack itself broke (an element of the media or network path
    // reported an error): emitted with its text just before the state turns
    // "failed", which it then stays.
    void failure(const QString& reason);
};
using PeerConnectionPtr = std::shared_ptr<PeerConnection>;

// Makes peer connections; the engine takes one (the real one in the program,
// an in-memory fake in tests).
class PeerConnectionFactory {
public:
    virtual ~PeerConnectionFactory() = default;
    virtual QCoro::Task<PeerConnectionPtr> createPeerConnection(Configuration configuration) = 0;
};

}  // namespace pellory::webrtc
