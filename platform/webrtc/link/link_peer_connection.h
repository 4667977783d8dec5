#pragma once

#include <QPointer>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "link/ack_tracker.h"
#include "link/ice_credentials.h"
#include "link/ice_transport_control.h"
#include "link/link_protocol.h"
#include "link/liveness_monitor.h"
#include "link/sctp_retransmit_control.h"
#include "link/send_scheduler.h"
#include "webrtc/peer_connection.h"

namespace pellory::webrtc::link {

struct RecoveryOptions {
    // While the peer is silent, the latest SCTP data packets are sent again
    // this often, so that reliable data moves as soon as the path is back
    // (and at once when ICE reports the path usable again).
    Millis retransmitInterval{500};
    // Hearing the peer again says nothing about whether it hears us: our own
    // data may still wait for SCTP's timer. Retransmissions go on this long
    // after the peer is heard again (one of them at once).
    Millis retransmitAfterRecovery{2000};
    // While the peer is silent and ICE underneath has no usable path (an ICE
    // restart made while the path was dead, or ICE gave up on it), ICE checks
    // its candidate pairs again this often, so that a path that returns is
    // found within about this time instead of at the next restart. Checking
    // again drops the checks under way, so on a slow path it waits at least
    // three round-trip times (as last measured) between two rounds.
    Millis recheckInterval{500};
};

struct LinkOptions {
    SchedulerOptions scheduler;
    AckOptions acks;
    LivenessOptions liveness;
    RecoveryOptions recovery;
};

class LinkPeerConnection;

// The engine's view of one data channel: sends go through the link's
// scheduler, received messages are counted for acknowledgements and as signs
// of life. bufferedAmount is what send() accepted and the transport has not
// yet taken: our queue plus webrtcbin's own buffer.
class LinkDataChannel : public DataChannel {
    Q_OBJECT
public:
    LinkDataChannel(DataChannelPtr inner, LinkPeerConnection* link);
    ~LinkDataChannel() override;

    QString label() const override { return inner_->label(); }
    bool ordered() const override { return inner_->ordered(); }
    std::optional<int> maxRetransmits() const override { return inner_->maxRetransmits(); }
    DataChannelState readyState() const override { return inner_->readyState(); }
    std::uint64_t bufferedAmount() const override;
    std::uint64_t bufferedAmountLowThreshold() const override { return lowThreshold_; }
    void setBufferedAmountLowThreshold(std::uint64_t bytes) override;
    void send(const QString& text) override;
    void send(const QByteArray& data) override;
    void sendText(const QByteArray& utf8) override;
    void close() override;

    // Reliable channels are metered and acknowledged; unreliable ones
    // (maxRetransmits set) are neither, their messages may be lost.
    bool reliable() const { return reliable_; }
    const DataChannelPtr& inner() const { return inner_; }

    // Used by LinkPeerConnection.
    SendScheduler::ChannelId schedulerId() const { return id_; }
    void acknowledge(std::uint64_t consumedMessages);
    void transmit(const OutgoingMessage& message);
    void checkBufferedAmountLow();
    void detachLink();

private:
    void enqueue(OutgoingMessage message);
    void onInnerState(DataChannelState state);
    void onInnerMessage(const DataChannelMessage& message);

    DataChannelPtr inner_;
    QPointer<LinkPeerConnection> link_;
    SendScheduler::ChannelId id_ = 0;
    bool reliable_ = true;
    std::uint64_t lowThreshold_ = 0;
    bool aboveThreshold_ = false;
};

// A peer connection that behaves as the session engine expects on top of
// webrtcbin:
// - liveness: both layers exchange heartbeats on an extra channel
//   ("pel-link") the engine never sees; silence turns the reported ICE and
//   connection states to "disconnected" within seconds and to "failed" later,
//   and traffic turns them back to "connected";
// - send scheduling: reliable channels are metered by an end-to-end credit
//   window (the receiving layer acknowledges what the engine consumed), so
//   bulk data waits in this layer and input on other channels overtakes it;
// - ICE restart: createOffer({iceRestart: true}) and the answer to such an
//   offer restart the libnice stream with fresh credentials and send the local
//   candidates again, so the same DTLS/SCTP session and media carry on;
// - prompt recovery: while the peer is silent, for a moment after it is heard
//   again, and as soon as ICE is usable again, the latest SCTP data packets
//   go out again, so reliable data does not wait for SCTP's backed-off
//   retransmission timer; and while the peer is silent without a usable ICE
//   path, ICE checks its pairs again every half second, so that a path that
//   returns after a failed restart is found without waiting for another one.
// A peer that does not open the extra channel gets plain, unwindowed sending
// and the inner connection's own states.
class LinkPeerConnection : public PeerConnection {
    Q_OBJECT
public:
    // `ice` and `sctp` may be null (no restart or retransmission support,
    // e.g. with an in-memory fake).
    LinkPeerConnection(PeerConnectionPtr inner, std::unique_ptr<IceTransportControl> ice,
                       Clock& clock, LinkOptions options = {},
                       std::unique_ptr<SctpRetransmitControl> sctp = nullptr);
    ~LinkPeerConnection() override;

    void addTransceiver(MediaKind kind, TransceiverDirection direction) override;
    DataChannelPtr createDataChannel(const QString& label, DataChannelInit init) override;
    QCoro::Task<SessionDescription> createOffer(OfferOptions options = {}) override;
    QCoro::Task<SessionDescription> createAnswer() override;
    QCoro::Task<> setLocalDescription(SessionDescription description) override;
    QCoro::Task<> setRemoteDescription(SessionDescription description) override;
    QCoro::Task<> addIceCandidate(IceCandidate candidate) override;
    std::vector<SenderPtr> getSenders() const override { return inner_->getSenders(); }
    SenderPtr addTrack(TrackPtr track, StreamPtr stream) override;
    QCoro::Task<StatsReports> getStats() override;
    void close() override;

    PeerConnectionState connectionState() const override { return pcState_; }
    IceConnectionState iceConnectionState() const override { return iceState_; }
    std::optional<SessionDescription> localDescription() const override;
    std::optional<SessionDescription> remoteDescription() const override;

    // The connection underneath (webrtcbin or a fake).
    const PeerConnectionPtr& inner() const { return inner_; }
    // The peer opened the link channel and said hello: windowed sending and
    // heartbeat liveness are on.
    bool peerSpeaksLink() const { return peerSpeaksLink_; }
    const SendScheduler& scheduler() const { return scheduler_; }
    int iceRestarts() const { return iceRestarts_; }
    // Seconds from a heartbeat to its echo, the latest one; reported as the
    // candidate pair's currentRoundTripTime unless the transport has its own.
    std::optional<double> roundTripTime() const { return roundTripTime_; }

    // Used by LinkDataChannel.
    SendScheduler& mutableScheduler() { return scheduler_; }
    void onChannelMessage(LinkDataChannel& channel, std::uint64_t bytes);

signals:
    // The peer said hello: from now on its silence is noticed.
    void peerSpeaksLinkChanged();

private:
    std::shared_ptr<LinkDataChannel> wrap(const DataChannelPtr& inner);
    void ensureLinkChannel();
    void attachLinkChannel(const DataChannelPtr& channel);
    void onLinkMessage(const DataChannelMessage& message);
    void sendOnLink(const LinkMessage& message);
    void onPeerHello();
    void applyAcknowledgements(const ConsumedTotals& totals);
    void trafficReceived();
    void updateStates();
    void onInnerIceState();
    void retransmitOnLivenessChange(LivenessMonitor::State state);
    void recheckOnLivenessChange(LivenessMonitor::State state);
    void recheckIce();
    bool restartInFlight() const;
    void resendLocalCandidates();
    QString firstMid() const;

    PeerConnectionPtr inner_;
    std::unique_ptr<IceTransportControl> ice_;
    std::unique_ptr<SctpRetransmitControl> sctp_;
    Clock& clock_;
    LinkOptions options_;
    SendScheduler scheduler_;
    AckTracker acks_;
    LivenessMonitor liveness_;

    std::vector<DataChannelPtr> linkChannels_;  // ours and the peer's
    std::vector<std::weak_ptr<LinkDataChannel>> channels_;
    bool linkChannelCreated_ = false;
    bool peerSpeaksLink_ = false;
    bool closed_ = false;

    // ICE restart book-keeping.
    bool restartOffering_ = false;             // offerer: restarted, offer being made
    bool awaitingRestartAnswer_ = false;       // offerer: restarted, answer not applied
    bool answerWithFreshCredentials_ = false;  // answerer: a restart offer came in
    bool resendAfterLocalAnswer_ = false;
    std::vector<IceCandidate> heldCandidates_;
    // Our credentials since the last restart; later descriptions keep them.
    std::optional<IceCredentials> localCredentials_;
    int iceRestarts_ = 0;

    std::optional<double> roundTripTime_;

    // Prompt recovery.
    IceConnectionState innerIce_ = IceConnectionState::New;
    TimerHandle retransmitTimer_;
    TimerHandle retransmitEnd_;
    TimerHandle recheckTimer_;
    WallTime lastRecheck_{};

    PeerConnectionState pcState_ = PeerConnectionState::New;
    IceConnectionState iceState_ = IceConnectionState::New;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool broken_ = false;  // the inner connection failed for good
};

}  // namespace pellory::webrtc::link
