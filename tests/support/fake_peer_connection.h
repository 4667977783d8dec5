#pragma once

#include <QObject>
#include <QPointer>
#include <QVideoFrame>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "webrtc/peer_connection.h"
#include "webrtc/screen_capture.h"

// In-memory stand-ins for the WebRTC layer: peer connections that pair up
// through a FakeWebRtcNetwork, data channels that carry messages between the
// pair, tracks whose frames the test pushes, and a screen capture service.
// Everything is under the test's control; nothing touches the network.
namespace pellory::test {

class FakePeerConnection;
class FakeDataChannel;

// Shared by the fakes of one test. Deliveries (messages, events of the other
// side) are queued and run from the event loop, or at once with flush().
class FakeWebRtcNetwork {
public:
    FakeWebRtcNetwork();
    ~FakeWebRtcNetwork();

    // When set (the default), two connections whose offer and answer were
    // exchanged connect on their own: states go connecting → connected, the
    // offerer's channels appear and open on the answerer, and each side's
    // sending tracks reach the other as track events.
    bool autoConnect = true;

    // Runs every queued delivery now (also those queued while running).
    void flush();
    int pending() const { return int(queue_.size()); }

    // Internal: used by the fakes.
    void post(std::function<void()> fn);
    int registerConnection(FakePeerConnection* pc);
    void unregisterConnection(FakePeerConnection* pc);
    FakePeerConnection* connection(int id) const;

private:
    std::deque<std::function<void()>> queue_;
    std::map<int, FakePeerConnection*> connections_;
    int nextId_ = 1;
    bool scheduled_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class FakeMediaTrack : public webrtc::MediaStreamTrack {
    Q_OBJECT
public:
    FakeMediaTrack(webrtc::MediaKind kind, QString label = {});
    QString id() const override { return id_; }
    webrtc::MediaKind kind() const override { return kind_; }
    QString label() const override { return label_; }
    bool enabled() const override { return enabled_; }
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    ReadyState readyState() const override { return state_; }
    void stop() override;

    // Hands out a frame as a received or captured track would.
    void pushFrame(const QVideoFrame& frame) { emit this->frame(frame); }
    // A solid frame of the given size, stamped `startUs`.
    void pushFrame(QSize size, qint64 startUs);

    // Capture options when the track came from FakeScreenCapture.
    webrtc::VideoCaptureConstraints captureConstraints;

private:
    QString id_;
    webrtc::MediaKind kind_;
    QString label_;
    bool enabled_ = true;
    ReadyState state_ = ReadyState::Live;
};

class FakeDataChannel : public webrtc::DataChannel {
    Q_OBJECT
public:
    FakeDataChannel(FakeWebRtcNetwork& network, QString label, webrtc::DataChannelInit init);

    QString label() const override { return label_; }
    bool ordered() const override { return init_.ordered; }
    std::optional<int> maxRetransmits() const override { return init_.maxRetransmits; }
    webrtc::DataChannelState readyState() const override { return state_; }
    std::uint64_t bufferedAmount() const override { return buffered_; }
    std::uint64_t bufferedAmountLowThreshold() const override { return lowThreshold_; }
    void setBufferedAmountLowThreshold(std::uint64_t bytes) override { lowThreshold_ = bytes; }
    void send(const QString& text) override;
    void send(const QByteArray& data) override;
    void sendText(const QByteArray& utf8) override;
    void close() override;

    const webrtc::DataChannelInit& init() const { return init_; }
    // Every message given to send(), in order.
    const std::vector<webrtc::DataChannelMessage>& sent() const { return sent_; }
    std::vector<QString> sentTexts() const;
    void clearSent() { sent_.clear(); }

    // Test controls.
    void setState(webrtc::DataChannelState state);
    // Sets what bufferedAmount reports; crossing the low threshold downwards
    // emits bufferedAmountLow.
    void setBufferedAmount(std::uint64_t bytes);
    // Makes the channel report messages as received.
    void receive(const QString& text);
    void receive(const QByteArray& data);
    // When false, sent messages stay in sent() and do not reach the peer.
    bool deliverToPeer = true;
    // When set, the next send throws this OperationError message.
    std::optional<QString> failNextSend;

    // Internal.
    void setPeer(FakeDataChannel* peer) { peer_ = peer; }
    FakeDataChannel* peer() const { return peer_; }

private:
    void doSend(webrtc::DataChannelMessage message);

    FakeWebRtcNetwork& network_;
    QString label_;
    webrtc::DataChannelInit init_;
    webrtc::DataChannelState state_ = webrtc::DataChannelState::Connecting;
    std::uint64_t buffered_ = 0;
    std::uint64_t lowThreshold_ = 0;
    std::vector<webrtc::DataChannelMessage> sent_;
    QPointer<FakeDataChannel> peer_;
};

class FakeRtpSender : public webrtc::RtpSender {
    Q_OBJECT
public:
    explicit FakeRtpSender(webrtc::TrackPtr track) : track_(std::move(track)) {}
    webrtc::TrackPtr track() const override { return track_; }
    QCoro::Task<> replaceTrack(webrtc::TrackPtr track) override;
    webrtc::RtpSendParameters getParameters() const override { return parameters_; }
    QCoro::Task<> setParameters(webrtc::RtpSendParameters parameters) override;

    std::vector<webrtc::RtpSendParameters> parameterHistory;
    int replaceCount = 0;
    std::optional<QString> failNextSetParameters;

private:
    webrtc::TrackPtr track_;
    webrtc::RtpSendParameters parameters_;
};

enum class FakeOperation {
    CreateOffer,
    CreateAnswer,
    SetLocal,
    SetRemote,
    AddIceCandidate,
    GetStats
};

class FakePeerConnection : public webrtc::PeerConnection {
    Q_OBJECT
public:
    FakePeerConnection(FakeWebRtcNetwork& network, webrtc::Configuration configuration);
    ~FakePeerConnection() override;

    void addTransceiver(webrtc::MediaKind kind, webrtc::TransceiverDirection direction) override;
    webrtc::DataChannelPtr createDataChannel(const QString& label,
                                             webrtc::DataChannelInit init) override;
    QCoro::Task<webrtc::SessionDescription> createOffer(webrtc::OfferOptions options = {}) override;
    QCoro::Task<webrtc::SessionDescription> createAnswer() override;
    QCoro::Task<> setLocalDescription(webrtc::SessionDescription description) override;
    QCoro::Task<> setRemoteDescription(webrtc::SessionDescription description) override;
    QCoro::Task<> addIceCandidate(webrtc::IceCandidate candidate) override;
    std::vector<webrtc::SenderPtr> getSenders() const override;
    webrtc::SenderPtr addTrack(webrtc::TrackPtr track, webrtc::StreamPtr stream) override;
    QCoro::Task<webrtc::StatsReports> getStats() override;
    void close() override;

    webrtc::PeerConnectionState connectionState() const override { return state_; }
    webrtc::IceConnectionState iceConnectionState() const override { return iceState_; }
    std::optional<webrtc::SessionDescription> localDescription() const override { return local_; }
    std::optional<webrtc::SessionDescription> remoteDescription() const override { return remote_; }

    // What the code under test did.
    int id() const { return id_; }
    const webrtc::Configuration& configuration() const { return configuration_; }
    struct Transceiver {
        webrtc::MediaKind kind;
        webrtc::TransceiverDirection direction;
    };
    const std::vector<Transceiver>& transceivers() const { return transceivers_; }
    // Channels created here (createDataChannel) and announced to this side.
    const std::vector<std::shared_ptr<FakeDataChannel>>& channels() const { return channels_; }
    std::shared_ptr<FakeDataChannel> channel(const QString& label) const;
    const std::vector<webrtc::IceCandidate>& addedCandidates() const { return addedCandidates_; }
    std::vector<std::shared_ptr<FakeRtpSender>> fakeSenders() const { return senders_; }
    int offersCreated = 0;
    std::vector<webrtc::OfferOptions> offerOptions;
    bool closed() const { return state_ == webrtc::PeerConnectionState::Closed; }
    FakePeerConnection* peer() const { return peer_; }

    // Test controls: states and events as the real stack would report them.
    void setConnectionState(webrtc::PeerConnectionState state);
    void setIceConnectionState(webrtc::IceConnectionState state);
    void emitIceCandidate(webrtc::IceCandidate candidate);
    void emitTrack(webrtc::TrackPtr track, std::vector<webrtc::StreamPtr> streams);
    std::shared_ptr<FakeDataChannel> announceDataChannel(const QString& label,
                                                         webrtc::DataChannelInit init = {});
    void failNext(FakeOperation operation, QString message);
    webrtc::StatsReports stats;

    // Internal.
    void unlinkPeer() { peer_ = nullptr; }

private:
    QString buildSdp(webrtc::SdpType type) const;
    void throwIfFailing(FakeOperation operation);
    void throwIfClosed() const;
    void maybeConnect();

    FakeWebRtcNetwork& network_;
    webrtc::Configuration configuration_;
    int id_;
    int iceGeneration_ = 1;
    std::vector<Transceiver> transceivers_;
    std::vector<std::shared_ptr<FakeDataChannel>> channels_;
    std::vector<std::shared_ptr<FakeRtpSender>> senders_;
    std::vector<webrtc::StreamPtr> senderStreams_;
    std::vector<webrtc::IceCandidate> addedCandidates_;
    std::optional<webrtc::SessionDescription> local_;
    std::optional<webrtc::SessionDescription> remote_;
    webrtc::PeerConnectionState state_ = webrtc::PeerConnectionState::New;
    webrtc::IceConnectionState iceState_ = webrtc::IceConnectionState::New;
    std::map<FakeOperation, QString> failures_;
    FakePeerConnection* peer_ = nullptr;
    bool offerer_ = false;
    bool linked_ = false;
};

class FakePeerConnectionFactory : public webrtc::PeerConnectionFactory {
public:
    explicit FakePeerConnectionFactory(FakeWebRtcNetwork& network) : network_(network) {}
    QCoro::Task<webrtc::PeerConnectionPtr> createPeerConnection(
        webrtc::Configuration configuration) override;

    // Every connection made so far, oldest first.
    std::vector<std::shared_ptr<FakePeerConnection>> created;
    std::shared_ptr<FakePeerConnection> last() const {
        return created.empty() ? nullptr : created.back();
    }
    std::optional<QString> failNextCreate;
    // Runs on every connection made, before the caller gets it.
    std::function<void(FakePeerConnection&)> onCreate;

private:
    FakeWebRtcNetwork& network_;
};

class FakeScreenCapture : public webrtc::ScreenCaptureService {
public:
    std::vector<webrtc::ScreenSource> sources{
        {QStringLiteral("screen:0"), QStringLiteral("Monitor 1")}};
    // Every constraint set tried, in order.
    std::vector<webrtc::DisplayMediaConstraints> attempts;
    // Like the real capture, any set asking for audio fails; these extra
    // rules make further sets fail (return an error text to fail).
    std::function<std::optional<QString>(const webrtc::DisplayMediaConstraints&)> rejectWhen;
    std::vector<std::shared_ptr<FakeMediaTrack>> tracks;

    QCoro::Task<std::vector<webrtc::ScreenSource>> getSources() override;
    QCoro::Task<webrtc::StreamPtr> getDisplayMedia(
        webrtc::DisplayMediaConstraints constraints) override;
};

}  // namespace pellory::test
