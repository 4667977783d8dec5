#include "link/link_peer_connection.h"

#include <QLoggingCategory>
#include <QMetaObject>

#include "link/ice_credentials.h"

Q_LOGGING_CATEGORY(lcLink, "pellory.webrtc.link")

namespace pellory::webrtc::link {

// ---------------------------------------------------------------- data channel

LinkDataChannel::LinkDataChannel(DataChannelPtr inner, LinkPeerConnection* link)
    : inner_(std::move(inner)), link_(link), reliable_(!inner_->maxRetransmits().has_value()) {
    id_ = link->mutableScheduler().addChannel(reliable_,
                                              [this](const OutgoingMessage& m) { transmit(m); });
    lowThreshold_ = inner_->bufferedAmountLowThreshold();
    connect(inner_.get(), &DataChannel::stateChanged, this, &LinkDataChannel::onInnerState);
    connect(inner_.get(), &DataChannel::message, this, &LinkDataChannel::onInnerMessage);
    connect(inner_.get(), &DataChannel::bufferedAmountLow, this,
            &LinkDataChannel::checkBufferedAmountLow);
    connect(inner_.get(), &DataChannel::error, this, &DataChannel::error);
}

LinkDataChannel::~LinkDataChannel() {
    disconnect(inner_.get(), nullptr, this, nullptr);
    if (link_) link_->mutableScheduler().removeChannel(id_);
}

void LinkDataChannel::detachLink() {
    if (!link_) return;
    link_->mutableScheduler().removeChannel(id_);
    link_ = nullptr;
}

void LinkDataChannel::acknowledge(std::uint64_t consumedMessages) {
    if (link_) link_->mutableScheduler().acknowledge(id_, consumedMessages);
}

std::uint64_t LinkDataChannel::bufferedAmount() const {
    const std::uint64_t queued = link_ ? link_->scheduler().queuedBytes(id_) : 0;
    return queued + inner_->bufferedAmount();
}

void LinkDataChannel::setBufferedAmountLowThreshold(std::uint64_t bytes) {
    lowThreshold_ = bytes;
    inner_->setBufferedAmountLowThreshold(bytes);
    aboveThreshold_ = bufferedAmount() > lowThreshold_;
}

void LinkDataChannel::send(const QString& text) { enqueue(OutgoingMessage::fromText(text)); }

void LinkDataChannel::send(const QByteArray& data) { enqueue(OutgoingMessage::fromBinary(data)); }

void LinkDataChannel::sendText(const QByteArray& utf8) { enqueue(OutgoingMessage::fromUtf8(utf8)); }

void LinkDataChannel::enqueue(OutgoingMessage message) {
    checkOutgoingMessage(readyState(), static_cast<qsizetype>(message.size));
    if (!link_) {
        message.binary ? inner_->send(message.data) : inner_->sendText(message.data);
        return;
    }
    link_->mutableScheduler().send(id_, std::move(message));
    checkBufferedAmountLow();
}

void LinkDataChannel::transmit(const OutgoingMessage& message) {
    // Runs inside the scheduler, possibly long after send() returned: a
    // failure is reported as an error event, never thrown through it.
    try {
        message.binary ? inner_->send(message.data) : inner_->sendText(message.data);
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        QMetaObject::invokeMethod(
            this, [this, text] { emit error(text); }, Qt::QueuedConnection);
    }
}

void LinkDataChannel::close() {
    // Whatever send() accepted still goes out before the channel closes.
    if (link_) link_->mutableScheduler().flush(id_);
    inner_->close();
}

void LinkDataChannel::checkBufferedAmountLow() {
    const std::uint64_t amount = bufferedAmount();
    if (amount > lowThreshold_) {
        aboveThreshold_ = true;
    } else if (aboveThreshold_) {
        aboveThreshold_ = false;
        emit bufferedAmountLow();
    }
}

void LinkDataChannel::onInnerState(DataChannelState state) {
    if (state == DataChannelState::Closed && link_) {
        // Nothing more can be sent; forget what was still queued.
        link_->mutableScheduler().removeChannel(id_);
    }
    emit stateChanged(state);
}

void LinkDataChannel::onInnerMessage(const DataChannelMessage& message) {
    QPointer<LinkDataChannel> self(this);
    QPointer<LinkPeerConnection> link = link_;
    const auto bytes = static_cast<std::uint64_t>(message.data.size());
    emit this->message(message);
    // Counted once the engine has taken it: acknowledgements pace the sender
    // by what is really consumed here.
    if (self && link) link->onChannelMessage(*this, bytes);
}

// ---------------------------------------------------------------- peer connection

LinkPeerConnection::LinkPeerConnection(PeerConnectionPtr inner,
                                       std::unique_ptr<IceTransportControl> ice, Clock& clock,
                                       LinkOptions options,
                                       std::unique_ptr<SctpRetransmitControl> sctp)
    : inner_(std::move(inner)),
      ice_(std::move(ice)),
      sctp_(std::move(sctp)),
      clock_(clock),
      options_(options),
      scheduler_(options.scheduler),
      acks_(clock, options.acks,
            [this](const ConsumedTotals& totals) {
                sendOnLink(LinkMessage{LinkMessage::Type::Ack, 0, totals});
            }),
      liveness_(
          clock, options.liveness,
          [this] {
              sendOnLink(LinkMessage{LinkMessage::Type::Heartbeat, 0, acks_.totals()});
          },
          [this](LivenessMonitor::State state) {
              qCInfo(lcLink) << "peer" << toString(state);
              retransmitOnLivenessChange(state);
              recheckOnLivenessChange(state);
              updateStates();
          }) {
    scheduler_.setDequeuedCallback([this](SendScheduler::ChannelId id) {
        for (const auto& weak : channels_) {
            auto channel = weak.lock();
            if (channel && channel->schedulerId() == id) channel->checkBufferedAmountLow();
        }
    });
    PeerConnection* in = inner_.get();
    connect(in, &PeerConnection::iceCandidate, this, &PeerConnection::iceCandidate);
    connect(in, &PeerConnection::track, this, &PeerConnection::track);
    connect(in, &PeerConnection::connectionStateChanged, this, [this] { updateStates(); });
    connect(in, &PeerConnection::iceConnectionStateChanged, this, [this] { onInnerIceState(); });
    // A broken stack is not recovered by heartbeats or ICE restarts.
    connect(in, &PeerConnection::failure, this, [this](const QString& reason) {
        broken_ = true;
        auto alive = alive_;
        emit failure(reason);
        if (*alive) updateStates();
    });
    connect(in, &PeerConnection::dataChannel, this, [this](const DataChannelPtr& channel) {
        if (channel->label() == kLinkChannelLabel) {
            attachLinkChannel(channel);
            return;
        }
        emit dataChannel(wrap(channel));
    });
    pcState_ = inner_->connectionState();
    iceState_ = inner_->iceConnectionState();
    innerIce_ = iceState_;
}

LinkPeerConnection::~LinkPeerConnection() {
    *alive_ = false;
    liveness_.stop();
    retransmitTimer_.cancel();
    retransmitEnd_.cancel();
    recheckTimer_.cancel();
    disconnect(inner_.get(), nullptr, this, nullptr);
    for (const auto& channel : linkChannels_) disconnect(channel.get(), nullptr, this, nullptr);
    for (const auto& weak : channels_) {
        auto channel = weak.lock();
        if (!channel) continue;
        channel->detachLink();
        // A listener may hold the channel itself; with the connection gone
        // nothing more is emitted, so it must not keep the channel alive.
        QObject::disconnect(channel.get(), nullptr, nullptr, nullptr);
    }
}

void LinkPeerConnection::addTransceiver(MediaKind kind, TransceiverDirection direction) {
    inner_->addTransceiver(kind, direction);
}

SenderPtr LinkPeerConnection::addTrack(TrackPtr track, StreamPtr stream) {
    return inner_->addTrack(std::move(track), std::move(stream));
}

DataChannelPtr LinkPeerConnection::createDataChannel(const QString& label, DataChannelInit init) {
    ensureLinkChannel();
    return wrap(inner_->createDataChannel(label, init));
}

std::shared_ptr<LinkDataChannel> LinkPeerConnection::wrap(const DataChannelPtr& inner) {
    auto channel = std::make_shared<LinkDataChannel>(inner, this);
    std::erase_if(channels_, [](const auto& weak) { return weak.expired(); });
    channels_.push_back(channel);
    return channel;
}

void LinkPeerConnection::ensureLinkChannel() {
    if (linkChannelCreated_) return;
    linkChannelCreated_ = true;
    // Unordered so that a late heartbeat never holds back a newer one;
    // reliable so that acknowledgements are not lost (they are cumulative, and
    // heartbeats repeat them, so order does not matter).
    DataChannelInit init;
    init.ordered = false;
    attachLinkChannel(inner_->createDataChannel(kLinkChannelLabel, init));
}

void LinkPeerConnection::attachLinkChannel(const DataChannelPtr& channel) {
    linkChannels_.push_back(channel);
    auto hello = [this, weak = std::weak_ptr<DataChannel>(channel)] {
        auto ch = weak.lock();
        if (!ch || ch->readyState() != DataChannelState::Open) return;
        try {
            ch->send(encodeLinkMessage({LinkMessage::Type::Hello, kLinkProtocolVersion, {}}));
        } catch (const std::exception& e) {
            qCWarning(lcLink) << "hello failed:" << e.what();
        }
    };
    connect(channel.get(), &DataChannel::stateChanged, this, [hello](DataChannelState state) {
        if (state == DataChannelState::Open) hello();
    });
    connect(channel.get(), &DataChannel::message, this, &LinkPeerConnection::onLinkMessage);
    hello();
}

void LinkPeerConnection::onLinkMessage(const DataChannelMessage& message) {
    trafficReceived();
    if (message.binary) return;
    const auto decoded = decodeLinkMessage(message.text());
    if (!decoded) return;
    switch (decoded->type) {
        case LinkMessage::Type::Hello:
            if (decoded->version >= 1) onPeerHello();
            break;
        case LinkMessage::Type::Heartbeat:
            applyAcknowledgements(decoded->consumed);
            if (decoded->stamp) sendOnLink({LinkMessage::Type::Echo, 0, {}, decoded->stamp});
            break;
        case LinkMessage::Type::Ack:
            applyAcknowledgements(decoded->consumed);
            break;
        case LinkMessage::Type::Echo: {
            // Our own clock's stamp: a reply from the future or from before
            // this connection is not a measurement.
            const std::int64_t rttMs = clock_.nowMs() - *decoded->stamp;
            if (rttMs >= 0 && rttMs <= options_.liveness.failedAfter.count())
                roundTripTime_ = double(rttMs) / 1000.0;
            break;
        }
    }
}

void LinkPeerConnection::sendOnLink(const LinkMessage& message) {
    LinkMessage stamped = message;
    // Each heartbeat asks the peer to echo the time it left: the round-trip
    // time, which webrtcbin does not measure for a receive-only client.
    if (stamped.type == LinkMessage::Type::Heartbeat && !stamped.stamp)
        stamped.stamp = clock_.nowMs();
    for (const auto& channel : linkChannels_) {
        if (channel->readyState() != DataChannelState::Open) continue;
        try {
            channel->send(encodeLinkMessage(stamped));
        } catch (const std::exception& e) {
            qCDebug(lcLink) << "link message not sent:" << e.what();
        }
        return;
    }
}

void LinkPeerConnection::onPeerHello() {
    if (peerSpeaksLink_ || closed_) return;
    peerSpeaksLink_ = true;
    scheduler_.setWindowed(true);
    if (sctp_) sctp_->watch();
    liveness_.start();
    auto alive = alive_;
    updateStates();
    if (*alive) emit peerSpeaksLinkChanged();
}

void LinkPeerConnection::applyAcknowledgements(const ConsumedTotals& totals) {
    for (const auto& weak : channels_) {
        auto channel = weak.lock();
        if (!channel || !channel->reliable()) continue;
        auto it = totals.find(channel->label());
        if (it != totals.end()) channel->acknowledge(it->second);
    }
}

void LinkPeerConnection::onChannelMessage(LinkDataChannel& channel, std::uint64_t bytes) {
    if (channel.reliable()) acks_.consumed(channel.label(), bytes);
    trafficReceived();
}

void LinkPeerConnection::trafficReceived() { liveness_.trafficReceived(); }

void LinkPeerConnection::onInnerIceState() {
    const IceConnectionState before = innerIce_;
    innerIce_ = inner_->iceConnectionState();
    if (innerIce_ != before) qCDebug(lcLink) << "ICE underneath" << toString(innerIce_);
    auto usable = [](IceConnectionState s) {
        return s == IceConnectionState::Connected || s == IceConnectionState::Completed;
    };
    // The path is usable again, typically right after an ICE restart: SCTP
    // may be many seconds away from its next attempt, so give it one now.
    // (Not at the first connection: the link is not running before hello.)
    if (sctp_ && !closed_ && usable(innerIce_) && !usable(before) && liveness_.running()) {
        sctp_->retransmitNow();
    }
    updateStates();
}

void LinkPeerConnection::retransmitOnLivenessChange(LivenessMonitor::State state) {
    if (!sctp_) return;
    switch (state) {
        case LivenessMonitor::State::Disconnected:
            retransmitEnd_.cancel();
            if (!retransmitTimer_.active()) {
                retransmitTimer_ = clock_.periodic(options_.recovery.retransmitInterval,
                                                   [this] { sctp_->retransmitNow(); });
            }
            break;
        case LivenessMonitor::State::Connected:
            if (!retransmitTimer_.active()) break;
            sctp_->retransmitNow();
            retransmitEnd_ = clock_.singleShot(options_.recovery.retransmitAfterRecovery,
                                               [this] { retransmitTimer_.cancel(); });
            break;
        case LivenessMonitor::State::Failed:
            retransmitTimer_.cancel();
            retransmitEnd_.cancel();
            break;
    }
}

void LinkPeerConnection::recheckOnLivenessChange(LivenessMonitor::State state) {
    if (!ice_) return;
    if (state == LivenessMonitor::State::Connected) {
        recheckTimer_.cancel();
    } else if (!recheckTimer_.active()) {
        // Also once the silence counts as failed: the engine may still be
        // trying, and a path that returns then is worth finding as quickly.
        recheckTimer_ =
            clock_.periodic(options_.recovery.recheckInterval, [this] { recheckIce(); });
    }
}

bool LinkPeerConnection::restartInFlight() const {
    return restartOffering_ || awaitingRestartAnswer_ || answerWithFreshCredentials_ ||
           resendAfterLocalAnswer_;
}

void LinkPeerConnection::recheckIce() {
    if (closed_ || broken_ || restartInFlight()) return;
    // A usable path underneath (typically the pair in use before the path
    // died) carries traffic again as soon as the path returns by itself.
    if (innerIce_ == IceConnectionState::Connected || innerIce_ == IceConnectionState::Completed)
        return;
    const auto remote = inner_->remoteDescription();
    if (!remote) return;
    const auto credentials = iceCredentials(remote->sdp);
    if (!credentials) return;
    const Millis rtt(roundTripTime_ ? std::int64_t(*roundTripTime_ * 1000.0) : 0);
    const WallTime now = clock_.now();
    if (3 * rtt > options_.recovery.recheckInterval && now - lastRecheck_ < 3 * rtt) return;
    lastRecheck_ = now;
    ice_->recheck(*credentials);
}

void LinkPeerConnection::updateStates() {
    PeerConnectionState pc = inner_->connectionState();
    IceConnectionState ice = inner_->iceConnectionState();
    if (closed_ || pc == PeerConnectionState::Closed) {
        pc = PeerConnectionState::Closed;
        ice = IceConnectionState::Closed;
    } else if (broken_) {
        pc = PeerConnectionState::Failed;
        ice = IceConnectionState::Failed;
    } else if (liveness_.running()) {
        // Once both layers exchange heartbeats, what arrives is the truth:
        // webrtcbin keeps "connected" long after a peer vanished, and passes
        // through "checking" during a restart that is not a lost session.
        switch (liveness_.state()) {
            case LivenessMonitor::State::Connected:
                pc = PeerConnectionState::Connected;
                ice = IceConnectionState::Connected;
                break;
            case LivenessMonitor::State::Disconnected:
                pc = PeerConnectionState::Disconnected;
                ice = IceConnectionState::Disconnected;
                break;
            case LivenessMonitor::State::Failed:
                pc = PeerConnectionState::Failed;
                ice = IceConnectionState::Failed;
                break;
        }
    }
    const bool iceChanged = ice != iceState_;
    const bool pcChanged = pc != pcState_;
    iceState_ = ice;
    pcState_ = pc;
    auto alive = alive_;
    if (iceChanged) emit iceConnectionStateChanged(ice);
    if (!*alive) return;
    if (pcChanged) emit connectionStateChanged(pc);
}

QCoro::Task<SessionDescription> LinkPeerConnection::createOffer(OfferOptions options) {
    bool restarted = false;
    if (options.iceRestart && ice_ && inner_->remoteDescription()) {
        restarted = ice_->restartIce();
    }
    auto alive = alive_;
    // The stream is restarted and its new credentials not yet set: nothing
    // to check again meanwhile.
    restartOffering_ = restarted;
    auto create = inner_->createOffer(options);
    SessionDescription offer;
    try {
        offer = co_await std::move(create);
    } catch (...) {
        if (*alive) restartOffering_ = false;
        throw;
    }
    if (!*alive) co_return offer;
    restartOffering_ = false;
    if (!restarted) {
        // Without a restart the credentials must stay those in use.
        if (localCredentials_) offer.sdp = replaceIceCredentials(offer.sdp, *localCredentials_);
        co_return offer;
    }
    // libnice's own restart changes only a few characters of the ufrag; fresh
    // random credentials make the restart unmistakable for the answerer.
    localCredentials_ = generateIceCredentials();
    offer.sdp = replaceIceCredentials(offer.sdp, *localCredentials_);
    awaitingRestartAnswer_ = true;
    heldCandidates_.clear();
    ++iceRestarts_;
    qCInfo(lcLink) << "ICE restart offered";
    co_return offer;
}

QCoro::Task<SessionDescription> LinkPeerConnection::createAnswer() {
    auto alive = alive_;
    SessionDescription answer = co_await inner_->createAnswer();
    if (!*alive) co_return answer;
    if (!answerWithFreshCredentials_) {
        if (localCredentials_) answer.sdp = replaceIceCredentials(answer.sdp, *localCredentials_);
        co_return answer;
    }
    answerWithFreshCredentials_ = false;
    localCredentials_ = generateIceCredentials();
    answer.sdp = replaceIceCredentials(answer.sdp, *localCredentials_);
    resendAfterLocalAnswer_ = true;
    co_return answer;
}

QCoro::Task<> LinkPeerConnection::setLocalDescription(SessionDescription description) {
    auto alive = alive_;
    const bool answer = description.type == SdpType::Answer;
    // Every inner call is made into a named task first: GCC 12 can destroy a
    // by-value argument that lives inside a co_await expression twice.
    QCoro::Task<> set = inner_->setLocalDescription(std::move(description));
    co_await std::move(set);
    if (!*alive) co_return;
    if (answer && resendAfterLocalAnswer_) {
        resendAfterLocalAnswer_ = false;
        // After the engine had its turn to send the answer.
        QMetaObject::invokeMethod(
            this, [this] { resendLocalCandidates(); }, Qt::QueuedConnection);
    }
}

QCoro::Task<> LinkPeerConnection::setRemoteDescription(SessionDescription description) {
    if (description.type == SdpType::Offer && ice_) {
        const auto current = inner_->remoteDescription();
        const auto before = current ? iceUfrag(current->sdp) : std::nullopt;
        const auto after = iceUfrag(description.sdp);
        // A restart offer: the restart must come before webrtcbin applies the
        // offer, because restarting wipes the remote credentials it sets.
        if (before && after && *before != *after && ice_->restartIce()) {
            answerWithFreshCredentials_ = true;
            ++iceRestarts_;
            qCInfo(lcLink) << "ICE restart answered";
        }
    }
    auto alive = alive_;
    const bool answer = description.type == SdpType::Answer;
    try {
        QCoro::Task<> set = inner_->setRemoteDescription(std::move(description));
        co_await std::move(set);
    } catch (...) {
        if (*alive && answer) {
            awaitingRestartAnswer_ = false;
            heldCandidates_.clear();
        }
        throw;
    }
    if (!*alive || !answer || !awaitingRestartAnswer_) co_return;
    awaitingRestartAnswer_ = false;
    std::vector<IceCandidate> held;
    held.swap(heldCandidates_);
    for (size_t i = 0; i < held.size(); ++i) {
        QCoro::Task<> add = inner_->addIceCandidate(held[i]);
        try {
            co_await std::move(add);
        } catch (const std::exception& e) {
            qCWarning(lcLink) << "held candidate refused:" << e.what();
        }
        if (!*alive) co_return;
    }
    QMetaObject::invokeMethod(
        this, [this] { resendLocalCandidates(); }, Qt::QueuedConnection);
}

QCoro::Task<> LinkPeerConnection::addIceCandidate(IceCandidate candidate) {
    // Candidates for a restarted stream may arrive before the answer that
    // carries their credentials; they wait for it.
    if (awaitingRestartAnswer_) {
        heldCandidates_.push_back(std::move(candidate));
        co_return;
    }
    QCoro::Task<> add = inner_->addIceCandidate(std::move(candidate));
    co_await std::move(add);
}

void LinkPeerConnection::resendLocalCandidates() {
    if (!ice_ || closed_) return;
    // A restarted libnice stream gathers nothing new: without our candidates
    // again the peer has nothing to check.
    const QString mid = firstMid();
    for (const QString& candidate : ice_->localCandidates()) {
        IceCandidate c;
        c.candidate = candidate;
        if (!mid.isEmpty()) c.sdpMid = mid;
        c.sdpMLineIndex = 0;
        auto alive = alive_;
        emit iceCandidate(c);
        if (!*alive) return;
    }
}

QString LinkPeerConnection::firstMid() const {
    const auto local = inner_->localDescription();
    if (!local) return {};
    for (const QString& raw : local->sdp.split(QLatin1Char('\n'))) {
        if (raw.startsWith(QLatin1String("a=mid:"))) return raw.mid(6).trimmed();
    }
    return {};
}

QCoro::Task<StatsReports> LinkPeerConnection::getStats() {
    auto alive = alive_;
    StatsReports reports = co_await inner_->getStats();
    if (!*alive) co_return reports;
    // The transport's own figure (RTCP) wins where there is one.
    if (roundTripTime_) {
        for (auto& r : reports) {
            if (r.type == QStringLiteral("candidate-pair") &&
                !r.values.contains(QStringLiteral("currentRoundTripTime")))
                r.values.insert(QStringLiteral("currentRoundTripTime"), *roundTripTime_);
        }
    }
    co_return reports;
}

void LinkPeerConnection::close() {
    if (closed_) return;
    closed_ = true;
    liveness_.stop();
    retransmitTimer_.cancel();
    retransmitEnd_.cancel();
    recheckTimer_.cancel();
    inner_->close();
    updateStates();
}

std::optional<SessionDescription> LinkPeerConnection::localDescription() const {
    return inner_->localDescription();
}

std::optional<SessionDescription> LinkPeerConnection::remoteDescription() const {
    return inner_->remoteDescription();
}

}  // namespace pellory::webrtc::link
