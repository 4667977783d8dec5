/*
 * An in-memory fake of the WebRTC layer for tests: peer connections, data channels, RTP senders,
 * media tracks, a connection factory and screen capture. FakeWebRtcNetwork gives each connection
 * an integer id, and that id is written into every SDP it builds, so setRemoteDescription can find
 * the peer object by reading the text. The network also queues callbacks and runs them later from
 * the Qt event loop, so messages, closes, candidates and connection-state changes reach the other
 * side only once the loop runs. When autoConnect is set and both sides hold local and remote
 * descriptions that name each other, maybeConnect posts a single step that moves both sides to
 * connected, hands over sender tracks and opens paired data channels. Most operations can be made
 * to fail once through failNext-style fields.
 */
#include "fake_peer_connection.h"

#include <QCoreApplication>

#include <algorithm>

namespace pellory::test {

using namespace pellory::webrtc;

// ---------------------------------------------------------------- network

FakeWebRtcNetwork::FakeWebRtcNetwork() = default;
FakeWebRtcNetwork::~FakeWebRtcNetwork() { *alive_ = false; }

// Calls are queued in order, and at most one flush invocation is pending at a time. Later posts
// made before it runs only append to the queue. post needs a QCoreApplication instance, which it
// uses as the context object.
void FakeWebRtcNetwork::post(std::function<void()> fn) {
    queue_.push_back(std::move(fn));
    if (scheduled_) return;
    scheduled_ = true;
    // After the network is destroyed, the weak pointer held by a pending flush expires, so that
    // flush returns without touching this object.
    std::weak_ptr<bool> alive = alive_;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, alive] {
            if (alive.expired()) return;
            // The flag is cleared before flushing, so a callback that posts again schedules
            // another run. The loop below usually drains such a post in the same pass.
            scheduled_ = false;
            flush();
        },
        Qt::QueuedConnection);
}

// The queue is re-checked after every call, so callbacks posted during the flush also run in this
// pass. Each callback is moved out and popped before it is called, which leaves the queue
// consistent if the callback posts.
void FakeWebRtcNetwork::flush() {
    while (!queue_.empty()) {
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        fn();
    }
}

// Ids come from an increasing counter and are never reused, so SDP from a destroyed connection
// cannot resolve to a newer one.
int FakeWebRtcNetwork::registerConnection(FakePeerConnection* pc) {
    const int id = nextId_++;
    connections_[id] = pc;
    return id;
}

// Removes pc's own entry and unlinks every other connection whose peer is pc, so no connection
// keeps a pointer to the destroyed one.
void FakeWebRtcNetwork::unregisterConnection(FakePeerConnection* pc) {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->second == pc) {
            it = connections_.erase(it);
        } else {
            if (it->second->peer() == pc) it->second->unlinkPeer();
            ++it;
        }
    }
}

// Returns nullptr for an unknown id, for example an SDP whose connection is already unregistered.
FakePeerConnection* FakeWebRtcNetwork::connection(int id) const {
    auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- track

namespace {
// One counter is shared by every fake track in the process, so track ids are unique: the first
// track is "fake-track-1", the next "fake-track-2".
int nextTrackNumber = 1;
}

FakeMediaTrack::FakeMediaTrack(MediaKind kind, QString label)
    : id_(QStringLiteral("fake-track-%1").arg(nextTrackNumber++)),
      kind_(kind),
      label_(std::move(label)) {}

// Idempotent: ended is emitted at most once, on the first stop.
void FakeMediaTrack::stop() {
    if (state_ == ReadyState::Ended) return;
    state_ = ReadyState::Ended;
    emit ended();
}

// Builds a solid YUV420P frame with luma 0x30 and neutral chroma 0x80, stamps it with startUs, and
// passes it to the other pushFrame overload. If mapping fails, the frame is still pushed,
// unfilled.
void FakeMediaTrack::pushFrame(QSize size, qint64 startUs) {
    QVideoFrame frame(QVideoFrameFormat(size, QVideoFrameFormat::Format_YUV420P));
    if (frame.map(QVideoFrame::WriteOnly)) {
        for (int plane = 0; plane < frame.planeCount(); ++plane) {
            std::fill_n(frame.bits(plane), frame.mappedBytes(plane), plane == 0 ? 0x30 : 0x80);
        }
        frame.unmap();
    }
    frame.setStartTime(startUs);
    pushFrame(frame);
}

// ---------------------------------------------------------------- channel

FakeDataChannel::FakeDataChannel(FakeWebRtcNetwork& network, QString label, DataChannelInit init)
    : network_(network), label_(std::move(label)), init_(init) {}

void FakeDataChannel::send(const QString& text) { doSend(DataChannelMessage::fromText(text)); }

void FakeDataChannel::send(const QByteArray& data) { doSend(DataChannelMessage::fromBinary(data)); }

void FakeDataChannel::sendText(const QByteArray& utf8) {
    doSend(DataChannelMessage::fromUtf8(utf8));
}

// The shared outgoing check on state and size runs first. A failNextSend then throws once, and
// that message is not recorded. Otherwise the message always goes into sent_, even when delivery
// is off or there is no peer. Delivery is queued, and it is dropped if the peer is gone or not
// Open when the queue runs.
void FakeDataChannel::doSend(DataChannelMessage message) {
    checkOutgoingMessage(state_, message.data.size());
    if (failNextSend) {
        auto text = *failNextSend;
        failNextSend.reset();
        throw WebRtcError(QStringLiteral("OperationError"), text);
    }
    sent_.push_back(message);
    if (!deliverToPeer || !peer_) return;
    QPointer<FakeDataChannel> peer = peer_;
    network_.post([peer, message] {
        if (!peer || peer->readyState() != DataChannelState::Open) return;
        emit peer->message(message);
    });
}

// Only text messages, in the order they were sent; binary sends are skipped.
std::vector<QString> FakeDataChannel::sentTexts() const {
    std::vector<QString> out;
    for (const auto& m : sent_) {
        if (!m.binary) out.push_back(m.text());
    }
    return out;
}

// Closing is signalled at once, while Closed arrives for both ends only when the network queue
// runs. Calling close again while closing or closed does nothing.
void FakeDataChannel::close() {
    if (state_ == DataChannelState::Closed || state_ == DataChannelState::Closing) return;
    setState(DataChannelState::Closing);
    QPointer<FakeDataChannel> self = this;
    QPointer<FakeDataChannel> peer = peer_;
    network_.post([self, peer] {
        if (self) self->setState(DataChannelState::Closed);
        if (peer) peer->setState(DataChannelState::Closed);
    });
}

// Emits stateChanged only when the state really changes, so repeated or duplicate closes produce a
// single event.
void FakeDataChannel::setState(DataChannelState state) {
    if (state == state_) return;
    state_ = state;
    emit stateChanged(state);
}

// bufferedAmountLow fires only on a crossing from above the threshold to at or below it. With a
// threshold of 100: 150 to 100 fires, 100 to 50 does not, and 50 to 200 does not.
void FakeDataChannel::setBufferedAmount(std::uint64_t bytes) {
    const bool crossed = buffered_ > lowThreshold_ && bytes <= lowThreshold_;
    buffered_ = bytes;
    if (crossed) emit bufferedAmountLow();
}

// Simulates an incoming message directly and synchronously, whatever the channel state.
void FakeDataChannel::receive(const QString& text) {
    emit message(DataChannelMessage::fromText(text));
}

void FakeDataChannel::receive(const QByteArray& data) {
    emit message(DataChannelMessage::fromBinary(data));
}

// ---------------------------------------------------------------- sender

QCoro::Task<> FakeRtpSender::replaceTrack(TrackPtr track) {
    // Swaps the track at once and counts the call, so tests can assert how many replacements
    // happened.
    track_ = std::move(track);
    ++replaceCount;
    co_return;
}

// An armed failure is consumed before validation. Parameters with more than one encoding are
// rejected, and a rejected call leaves both parameters_ and parameterHistory unchanged.
QCoro::Task<> FakeRtpSender::setParameters(RtpSendParameters parameters) {
    if (failNextSetParameters) {
        auto text = *failNextSetParameters;
        failNextSetParameters.reset();
        throw WebRtcError(QStringLiteral("OperationError"), text);
    }
    if (parameters.encodings.size() > 1) {
        throw WebRtcError(QStringLiteral("InvalidModificationError"),
                          QStringLiteral("only one encoding is supported"));
    }
    parameters_ = parameters;
    parameterHistory.push_back(std::move(parameters));
    co_return;
}

// ---------------------------------------------------------------- peer connection

FakePeerConnection::FakePeerConnection(FakeWebRtcNetwork& network, Configuration configuration)
    : network_(network),
      configuration_(std::move(configuration)),
      id_(network.registerConnection(this)) {}

FakePeerConnection::~FakePeerConnection() { network_.unregisterConnection(this); }

void FakePeerConnection::throwIfClosed() const {
    if (state_ == PeerConnectionState::Closed) {
        throw WebRtcError(QStringLiteral("InvalidStateError"),
                          QStringLiteral("peer connection is closed"));
    }
}

// The closed check comes first, so on a closed connection InvalidStateError wins and any armed
// failure stays armed. Each armed failure fires once and is then erased.
void FakePeerConnection::throwIfFailing(FakeOperation operation) {
    throwIfClosed();
    auto it = failures_.find(operation);
    if (it == failures_.end()) return;
    auto text = it->second;
    failures_.erase(it);
    throw WebRtcError(QStringLiteral("OperationError"), text);
}

// Only one pending failure is kept per operation; arming again replaces its message.
void FakePeerConnection::failNext(FakeOperation operation, QString message) {
    failures_[operation] = std::move(message);
}

void FakePeerConnection::addTransceiver(MediaKind kind, TransceiverDirection direction) {
    throwIfClosed();
    transceivers_.push_back({kind, direction});
}

// Before linking, the channel waits for maybeConnect to pair it. Once linked, the remote end is
// announced on the peer and both ends open synchronously, without going through the network queue.
DataChannelPtr FakePeerConnection::createDataChannel(const QString& label, DataChannelInit init) {
    throwIfClosed();
    auto channel = std::make_shared<FakeDataChannel>(network_, label, init);
    channels_.push_back(channel);
    if (linked_ && peer_) {
        // A channel made after the connection came up opens at once.
        auto remote = peer_->announceDataChannel(label, init);
        channel->setPeer(remote.get());
        remote->setPeer(channel.get());
        channel->setState(DataChannelState::Open);
        remote->setState(DataChannelState::Open);
    }
    return channel;
}

// The o= line and the ICE credentials carry the connection id and the ICE generation, so an ICE
// restart yields a visibly new ufrag and pwd. a=x-fake-pc is the marker that setRemoteDescription
// parses. The mid values number the sections in order: media first, then application.
QString FakePeerConnection::buildSdp(SdpType type) const {
    QStringList lines{
        QStringLiteral("v=0"),
        QStringLiteral("o=- %1 %2 IN IP4 127.0.0.1").arg(id_).arg(iceGeneration_),
        QStringLiteral("s=-"),
        QStringLiteral("t=0 0"),
        QStringLiteral("a=x-fake-pc:%1").arg(id_),
        QStringLiteral("a=ice-ufrag:fake%1g%2").arg(id_).arg(iceGeneration_),
        QStringLiteral("a=ice-pwd:fakepassword%1g%2").arg(id_).arg(iceGeneration_),
    };
    int mid = 0;
    auto directionText = [](TransceiverDirection d) {
        switch (d) {
            case TransceiverDirection::SendRecv:
                return QStringLiteral("a=sendrecv");
            case TransceiverDirection::SendOnly:
                return QStringLiteral("a=sendonly");
            case TransceiverDirection::RecvOnly:
                return QStringLiteral("a=recvonly");
            case TransceiverDirection::Inactive:
                return QStringLiteral("a=inactive");
        }
        return QString();
    };
    // An offer, or an answer with no remote description, lists the local transceivers in the order
    // they were added.
    std::vector<Transceiver> media = transceivers_;
    if (type == SdpType::Answer && remote_) {
        // Answer the offer's media sections: what the offerer receives we send
        // when a sender of that kind exists.
        media.clear();
        for (const auto& line : remote_->sdp.split(QStringLiteral("\r\n"))) {
            if (line.startsWith(QStringLiteral("m=video")) ||
                line.startsWith(QStringLiteral("m=audio"))) {
                const auto kind = line.startsWith(QStringLiteral("m=video")) ? MediaKind::Video
                                                                             : MediaKind::Audio;
                // The offered direction is ignored. For example, an offer with m=video and
                // m=audio, answered by a side holding only a video track, gets video sendonly and
                // audio inactive.
                bool hasSender = std::any_of(senders_.begin(), senders_.end(), [&](const auto& s) {
                    return s->track() && s->track()->kind() == kind;
                });
                media.push_back({kind, hasSender ? TransceiverDirection::SendOnly
                                                 : TransceiverDirection::Inactive});
            }
        }
    }
    for (const auto& t : media) {
        if (t.kind == MediaKind::Video) {
            lines << QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 100 101 102")
                  << QStringLiteral("c=IN IP4 0.0.0.0") << QStringLiteral("a=mid:%1").arg(mid++)
                  << directionText(t.direction) << QStringLiteral("a=rtpmap:96 VP8/90000")
                  << QStringLiteral("a=rtpmap:97 rtx/90000") << QStringLiteral("a=fmtp:97 apt=96")
                  << QStringLiteral("a=rtpmap:98 VP9/90000")
                  << QStringLiteral("a=fmtp:98 profile-id=0")
                  << QStringLiteral("a=rtpmap:99 rtx/90000") << QStringLiteral("a=fmtp:99 apt=98")
                  << QStringLiteral("a=rtpmap:100 H264/90000")
                  << QStringLiteral(
                         "a=fmtp:100 "
                         "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f")
                  << QStringLiteral("a=rtpmap:101 rtx/90000")
                  << QStringLiteral("a=fmtp:101 apt=100")
                  << QStringLiteral("a=rtpmap:102 red/90000");
        } else {
            lines << QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 111")
                  << QStringLiteral("c=IN IP4 0.0.0.0") << QStringLiteral("a=mid:%1").arg(mid++)
                  << directionText(t.direction) << QStringLiteral("a=rtpmap:111 opus/48000/2");
        }
    }
    // A data section is added when this side made channels or when the remote offer already
    // carries one, so an answerer with no channels still answers it.
    const bool wantsData =
        !channels_.empty() || (remote_ && remote_->sdp.contains(QStringLiteral("m=application")));
    if (wantsData) {
        lines << QStringLiteral("m=application 9 UDP/DTLS/SCTP webrtc-datachannel")
              << QStringLiteral("c=IN IP4 0.0.0.0") << QStringLiteral("a=mid:%1").arg(mid++)
              << QStringLiteral("a=sctp-port:5000");
    }
    // Every line, including the last, ends in CRLF.
    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

QCoro::Task<SessionDescription> FakePeerConnection::createOffer(OfferOptions options) {
    throwIfFailing(FakeOperation::CreateOffer);
    ++offersCreated;
    offerOptions.push_back(options);
    // The ICE generation only advances on an iceRestart offer made after a local description
    // exists. Every call is still counted and its options recorded.
    if (options.iceRestart && local_) ++iceGeneration_;
    co_return SessionDescription{SdpType::Offer, buildSdp(SdpType::Offer)};
}

QCoro::Task<SessionDescription> FakePeerConnection::createAnswer() {
    throwIfFailing(FakeOperation::CreateAnswer);
    // An answer needs a remote description of type Offer.
    if (!remote_ || remote_->type != SdpType::Offer) {
        throw WebRtcError(QStringLiteral("InvalidStateError"),
                          QStringLiteral("no remote offer to answer"));
    }
    co_return SessionDescription{SdpType::Answer, buildSdp(SdpType::Answer)};
}

QCoro::Task<> FakePeerConnection::setLocalDescription(SessionDescription description) {
    throwIfFailing(FakeOperation::SetLocal);
    // The local SDP is not parsed; any non-empty text is accepted.
    if (description.sdp.isEmpty()) {
        throw WebRtcError(QStringLiteral("OperationError"),
                          QStringLiteral("empty session description"));
    }
    local_ = description;
    // Only a local offer makes this side the offerer, and only the offerer drives maybeConnect.
    if (description.type == SdpType::Offer) offerer_ = true;
    if (network_.autoConnect) {
        QPointer<FakePeerConnection> self = this;
        // The single host candidate always uses mid 0, with port 40000 plus the connection id; for
        // example, id 3 gives 40003. It is posted, so it arrives after this call returns.
        const int mid = 0;
        network_.post([self, mid] {
            if (self && !self->closed()) {
                emit self->iceCandidate(IceCandidate{
                    QStringLiteral("candidate:1 1 udp 2122260223 127.0.0.1 %1 typ host")
                        .arg(40000 + self->id_),
                    QString::number(mid), mid});
            }
        });
    }
    // This is called from both setLocalDescription and setRemoteDescription, because the last
    // description to arrive can be on either side.
    maybeConnect();
    co_return;
}

QCoro::Task<> FakePeerConnection::setRemoteDescription(SessionDescription description) {
    throwIfFailing(FakeOperation::SetRemote);
    const auto marker = QStringLiteral("a=x-fake-pc:");
    const auto at = description.sdp.indexOf(marker);
    if (at < 0) {
        throw WebRtcError(QStringLiteral("OperationError"),
                          QStringLiteral("not a session description"));
    }
    remote_ = description;
    // Reads the digits after the marker up to the first CR or LF. For example, "a=x-fake-pc:7\r\n"
    // gives peer id 7. An unknown id leaves peer_ unchanged, although remote_ is still stored.
    const int peerId = description.sdp.mid(at + marker.size())
                           .section(QLatin1Char('\r'), 0, 0)
                           .section(QLatin1Char('\n'), 0, 0)
                           .toInt();
    if (auto* peer = network_.connection(peerId)) peer_ = peer;
    maybeConnect();
    co_return;
}

void FakePeerConnection::maybeConnect() {
    // Linking requires both sides to hold both descriptions and the answerer's peer to point back
    // here. linked_ is set synchronously, so a second call before the posted step runs does not
    // post again.
    if (!network_.autoConnect || linked_ || !offerer_ || !peer_) return;
    auto* answerer = peer_;
    if (!local_ || !remote_ || !answerer->local_ || !answerer->remote_ || answerer->peer_ != this)
        return;
    linked_ = true;
    answerer->linked_ = true;
    QPointer<FakePeerConnection> a = this;
    QPointer<FakePeerConnection> b = answerer;
    // Both sides move through Checking and Connecting before either reaches Connected. The setters
    // ignore a connection that was closed in the meantime.
    network_.post([a, b] {
        if (!a || !b) return;
        for (auto* pc : {a.data(), b.data()}) {
            pc->setIceConnectionState(IceConnectionState::Checking);
            pc->setConnectionState(PeerConnectionState::Connecting);
        }
        for (auto* pc : {a.data(), b.data()}) {
            pc->setIceConnectionState(IceConnectionState::Connected);
            pc->setConnectionState(PeerConnectionState::Connected);
        }
        // Slots connected to the state signals may have destroyed either connection, so both
        // guards are checked again.
        if (!a || !b) return;
        // Tracks of each side's senders reach the other side.
        for (auto [from, to] : {std::pair{a.data(), b.data()}, std::pair{b.data(), a.data()}}) {
            for (size_t i = 0; i < from->senders_.size(); ++i) {
                auto track = from->senders_[i]->track();
                if (!track) continue;
                auto remote = std::make_shared<FakeMediaTrack>(track->kind(), track->label());
                std::vector<StreamPtr> streams;
                if (from->senderStreams_[i]) {
                    auto stream = std::make_shared<MediaStream>(from->senderStreams_[i]->id());
                    stream->addTrack(remote);
                    streams.push_back(stream);
                }
                emit to->track(TrackEvent{remote, streams});
            }
        }
        // The offerer's channels appear on the answerer, then both ends open.
        std::vector<std::shared_ptr<FakeDataChannel>> locals = a->channels_;
        std::vector<std::pair<std::shared_ptr<FakeDataChannel>, std::shared_ptr<FakeDataChannel>>>
            pairs;
        for (const auto& local : locals) {
            auto remote =
                std::make_shared<FakeDataChannel>(b->network_, local->label(), local->init());
            b->channels_.push_back(remote);
            local->setPeer(remote.get());
            remote->setPeer(local.get());
            pairs.emplace_back(local, remote);
            emit b->dataChannel(remote);
        }
        for (auto& [local, remote] : pairs) {
            local->setState(DataChannelState::Open);
            remote->setState(DataChannelState::Open);
        }
    });
}

QCoro::Task<> FakePeerConnection::addIceCandidate(IceCandidate candidate) {
    throwIfFailing(FakeOperation::AddIceCandidate);
    // Candidates are refused before a remote description exists. Accepted ones are only stored,
    // for inspection.
    if (!remote_) {
        throw WebRtcError(QStringLiteral("InvalidStateError"),
                          QStringLiteral("no remote description"));
    }
    addedCandidates_.push_back(std::move(candidate));
    co_return;
}

std::vector<SenderPtr> FakePeerConnection::getSenders() const {
    return {senders_.begin(), senders_.end()};
}

// The same track cannot be added twice, checked by pointer. senders_ and senderStreams_ grow
// together, and a null stream is allowed.
SenderPtr FakePeerConnection::addTrack(TrackPtr track, StreamPtr stream) {
    throwIfClosed();
    for (const auto& s : senders_) {
        if (s->track() == track) {
            throw WebRtcError(QStringLiteral("InvalidAccessError"),
                              QStringLiteral("track already added"));
        }
    }
    auto sender = std::make_shared<FakeRtpSender>(std::move(track));
    senders_.push_back(sender);
    senderStreams_.push_back(std::move(stream));
    return sender;
}

QCoro::Task<StatsReports> FakePeerConnection::getStats() {
    // An armed GetStats failure throws once, before the reports are copied.
    throwIfFailing(FakeOperation::GetStats);
    // A copy: GCC 12 moves a member named in co_return, which would empty
    // the reports after the first call.
    webrtc::StatsReports copy = stats;
    co_return copy;
}

void FakePeerConnection::close() {
    if (state_ == PeerConnectionState::Closed) return;
    // As in browsers, close() fires no state events on the closed connection.
    state_ = PeerConnectionState::Closed;
    iceState_ = IceConnectionState::Closed;
    // Local channels close synchronously and emit their own state events. Their remote ends close
    // later, through the queue.
    for (const auto& ch : channels_) {
        ch->setState(DataChannelState::Closed);
        if (auto* remote = ch->peer()) {
            QPointer<FakeDataChannel> peer = remote;
            network_.post([peer] {
                if (peer) peer->setState(DataChannelState::Closed);
            });
        }
    }
    // Connection-level peer links are not cleared here, so channel pairs and peer_ still point
    // across after a close.
    if (peer_ && !peer_->closed()) {
        // The other side notices the vanished peer.
        QPointer<FakePeerConnection> peer = peer_;
        // The surviving side sees Disconnected rather than Closed, and only if it has not closed
        // itself by the time the queue runs.
        network_.post([peer] {
            if (!peer || peer->closed()) return;
            peer->setIceConnectionState(IceConnectionState::Disconnected);
            peer->setConnectionState(PeerConnectionState::Disconnected);
        });
    }
}

// Returns the first channel with that label, or nullptr when none matches.
std::shared_ptr<FakeDataChannel> FakePeerConnection::channel(const QString& label) const {
    for (const auto& ch : channels_) {
        if (ch->label() == label) return ch;
    }
    return nullptr;
}

// Closed is terminal: once a connection is closed, no further state is set or signalled.
void FakePeerConnection::setConnectionState(PeerConnectionState state) {
    if (state == state_ || state_ == PeerConnectionState::Closed) return;
    state_ = state;
    emit connectionStateChanged(state);
}

void FakePeerConnection::setIceConnectionState(IceConnectionState state) {
    if (state == iceState_ || iceState_ == IceConnectionState::Closed) return;
    iceState_ = state;
    emit iceConnectionStateChanged(state);
}

// Test hooks that raise signals by hand, without going through the network queue.
void FakePeerConnection::emitIceCandidate(IceCandidate candidate) { emit iceCandidate(candidate); }

void FakePeerConnection::emitTrack(TrackPtr track, std::vector<StreamPtr> streams) {
    emit this->track(TrackEvent{std::move(track), std::move(streams)});
}

// Used while linking. The new channel is stored and announced before its caller pairs it and opens
// it.
std::shared_ptr<FakeDataChannel> FakePeerConnection::announceDataChannel(const QString& label,
                                                                         DataChannelInit init) {
    auto channel = std::make_shared<FakeDataChannel>(network_, label, init);
    channels_.push_back(channel);
    emit dataChannel(channel);
    return channel;
}

// ---------------------------------------------------------------- factory, capture

QCoro::Task<PeerConnectionPtr> FakePeerConnectionFactory::createPeerConnection(
    Configuration configuration) {
    // An armed failure fires once. On success, created keeps a strong reference to the connection,
    // and onCreate runs before the caller gets it, so a test can arm failures in time.
    if (failNextCreate) {
        auto text = *failNextCreate;
        failNextCreate.reset();
        throw WebRtcError(QStringLiteral("OperationError"), text);
    }
    auto pc = std::make_shared<FakePeerConnection>(network_, std::move(configuration));
    created.push_back(pc);
    if (onCreate) onCreate(*pc);
    co_return pc;
}

QCoro::Task<std::vector<ScreenSource>> FakeScreenCapture::getSources() {
    // A copy: GCC 12 moves from a member named in co_return, which would
    // leave the fake without sources after the first call.
    std::vector<ScreenSource> copy = sources;
    co_return copy;
}

QCoro::Task<StreamPtr> FakeScreenCapture::getDisplayMedia(DisplayMediaConstraints constraints) {
    // Every attempt is recorded, including rejected ones. The checks run in order: audio is
    // refused, video is required, then rejectWhen, then an exact device id must match a listed
    // source.
    attempts.push_back(constraints);
    if (constraints.audio) {
        throw WebRtcError(QStringLiteral("NotSupportedError"),
                          QStringLiteral("screen capture has no audio"));
    }
    if (!constraints.video) {
        throw WebRtcError(QStringLiteral("TypeError"), QStringLiteral("video is required"));
    }
    if (rejectWhen) {
        if (auto error = rejectWhen(constraints))
            throw WebRtcError(QStringLiteral("OverconstrainedError"), *error);
    }
    if (constraints.video->deviceIdExact) {
        const auto& id = *constraints.video->deviceIdExact;
        if (std::none_of(sources.begin(), sources.end(),
                         [&](const auto& s) { return s.id == id; })) {
            throw WebRtcError(QStringLiteral("NotFoundError"),
                              QStringLiteral("no screen source %1").arg(id));
        }
    }
    // A successful capture records the video constraints on a new "screen" track, keeps the track
    // in tracks, and returns it in a fresh local stream.
    auto track = std::make_shared<FakeMediaTrack>(MediaKind::Video, QStringLiteral("screen"));
    track->captureConstraints = *constraints.video;
    tracks.push_back(track);
    auto stream = createLocalMediaStream(QStringLiteral("fake-display"));
    stream->addTrack(track);
    co_return stream;
}

}  // namespace pellory::test
