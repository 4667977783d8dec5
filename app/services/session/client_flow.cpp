// The client side of a session: from "connect" to a negotiated peer
// connection receiving the host's screen. The peer connection itself and
// its callbacks are shared with the host flow.
#include "core/app_settings.h"
#include "core/credentials.h"
#include "core/identity.h"
#include "services/session/session_log.h"
#include "services/session/webrtc_session_manager.h"
#include "services/signaling/signaling_service.h"
#include "services/wire/json_members.h"
#include "services/wire/sdp_enhancer.h"

namespace pellory {

namespace {

// A version-2 challenge is answered only when its "iter" lies in this range, ends included. A
// count outside it, or a missing one (read as 0), refuses the challenge and ends the session.
constexpr int kMinIterations = 100000;
constexpr int kMaxIterations = 2000000;

// Unordered and without retransmissions: a late mouse move or audio packet
// is worth nothing.
webrtc::DataChannelInit unreliableChannel() {
    webrtc::DataChannelInit init;
    init.ordered = false;
    init.maxRetransmits = 0;
    return init;
}

// Returns the member as text, or `fallback` when there is no payload at all. For example, a
// rejection with no payload reads as "Session rejected".
QString textMember(const std::optional<OrderedJson>& payload, std::string_view key,
                   std::string_view fallback) {
    if (!payload) return QString::fromUtf8(fallback.data(), qsizetype(fallback.size()));
    return QString::fromStdString(json_members::textOr(*payload, key, fallback));
}

}  // namespace

// Checks the ID, the signaling state and that the ID is not this device's own. It connects
// signaling if needed, ends any earlier session and prepares the renderer, then records the new
// session's state and sends "connect_request". After each await it stops when the manager is gone
// or a newer call has begun.
QCoro::Task<> WebRtcSessionManager::connectToDesk(std::optional<QString> label, QString deskId,
                                                  std::optional<QString> password,
                                                  bool isAutoReconnect) {
    std::weak_ptr<char> alive = alive_;
    // Each call raises userIntent_. An older call still waiting at an await then sees a different
    // value in movedOn and returns without touching the newer attempt.
    const auto intent = ++userIntent_;
    const auto movedOn = [&] { return alive.expired() || userIntent_ != intent; };
    const QString id = normalizeDeviceId(deskId);
    // An ID that normalizes to empty ends the call with no error text and no notify.
    if (id.isEmpty()) co_return;
    if (signaling_.state() == SignalingState::replaced) {
        errorText_ = QStringLiteral(
            "Pellory is open in another window or tab. Close it or press \"Use here\" first.");
        notify();
        co_return;
    }
    if (id == normalizeDeviceId(settings_.deviceId())) {
        errorText_ = QStringLiteral("Cannot connect a device to its own Pellory ID.");
        notify();
        co_return;
    }
    if (!signaling_.isConnected()) {
        const bool up = co_await signaling_.ensureConnected();
        if (movedOn()) co_return;
        if (!up) {
            errorText_ = QStringLiteral(
                "Signaling server is not connected yet. Wait for \"Ready\" and try again.");
            notify();
            co_return;
        }
    }
    // The count is read before endSession and put back only for an automatic reconnect. A connect
    // the user starts begins again from 0.
    const int seamless = seamlessReconnects_;
    co_await endSession(false, !isAutoReconnect, isAutoReconnect);
    if (movedOn()) co_return;
    seamlessReconnects_ = isAutoReconnect ? seamless : 0;

    lastUsedPassword_ = password;
    audioMuted_ = false;
    audioPlayer_.setMuted(false);
    audioPlayer_.unlockPlayback();

    // initRenderer is awaited, so the epoch is bumped first. Any other session start or end during
    // the wait changes epoch_, and this call then stops.
    const auto epoch = ++epoch_;
    co_await initRenderer();
    if (alive.expired() || epoch_ != epoch) co_return;

    quality_ = settings_.qualityPreset();
    showRemoteCursor_ = settings_.showRemoteCursor();
    role_ = SessionRole::client;
    phase_ = SessionPhase::requesting;
    sessionId_ = generateRandomHex(16);
    peerId_ = id;
    peerLabel_ = label ? *label : formatDeviceId(id);
    connectPassword_ = password;
    // True only for a non-empty password given with the connect. handleClientRejected uses it to
    // decide whether a wrong-password answer clears the saved password.
    passwordSupplied_ = password && !password->isEmpty();
    pendingRememberPassword_.reset();
    answeredProofV2_ = false;
    statusText_ = QStringLiteral("Connecting to %1...").arg(formatDeviceId(id));
    errorText_.reset();
    // The timeout starts before the request is relayed, so a desk that never answers still ends in
    // this error.
    startHandshakeTimeout(QStringLiteral("No response from remote desk (timed out)."));
    notify();
    relay(QStringLiteral("connect_request"),
          connectRequestPayload(passwordSupplied_, qualityName(), showRemoteCursor_));
}

// Ignored unless this side is a client still in the requesting phase, the envelope comes from the
// peer and no password prompt is already open.
QCoro::Task<> WebRtcSessionManager::handleAuthChallenge(SignalingEnvelope envelope) {
    if (role_ != SessionRole::client || !fromPeer(envelope) || phase_ != SessionPhase::requesting ||
        awaitingPassword_) {
        co_return;
    }
    std::weak_ptr<char> alive = alive_;
    // Epoch, session ID and peer ID are copied before any await. The proof is then computed for
    // the session that received the challenge, not for whatever came later.
    const auto epoch = epoch_;
    const auto sessionId = sessionId_;
    const QString peerId = *peerId_;
    const OrderedJson payload = envelope.payload.value_or(OrderedJson::object());
    const QString nonce = QString::fromStdString(json_members::textOr(payload, "nonce", ""));
    const QString salt = QString::fromStdString(json_members::textOr(payload, "salt", ""));
    // A challenge without "v" counts as version 1, and any "v" above 1 takes the version-2 path.
    // For example, v=2 with "pbkdf2-sha256" and iter=50000 is refused in the next step.
    const auto version = json_members::truncated(payload, "v").value_or(1);
    const auto kdf = json_members::textIfText(payload, "kdf");
    const auto iterations = json_members::truncated(payload, "iter").value_or(0);

    if (version > 1 && !(kdf && *kdf == "pbkdf2-sha256" && iterations >= kMinIterations &&
                         iterations <= kMaxIterations)) {
        errorText_ = QStringLiteral("Remote desk requested unsupported authentication parameters.");
        co_await endSession(true, true);
        co_return;
    }
    if (version < 2) {
        // A version-1 answer is an HMAC under a salt the challenger chose,
        // open to offline guessing by anyone who can answer as this desk. A
        // desk that has proved itself with version 2 never goes back to it.
        const auto saved = settings_.findSavedDesk(peerId);
        // requiresProofV2 is set by handleClientAccepted after a desk accepted a version-2 proof.
        if (saved && saved->requiresProofV2) {
            qWarning().noquote() << QStringLiteral(
                                        "Pellory: refused a version-1 password challenge from "
                                        "%1, which has used version 2 before")
                                        .arg(formatDeviceId(peerId));
            errorText_ = QStringLiteral(
                "The remote desk asked for an older, weaker password check than it has used "
                "before. Your password was not sent: something other than the desk may be "
                "answering for it.");
            co_await endSession(true, true);
            co_return;
        }
    }
    phase_ = SessionPhase::authenticating;

    std::optional<QString> password = connectPassword_;
    // With no password given, the handshake timer stops while the user types. The coroutine then
    // waits for the Completion that submitPassword fulfils.
    if (!password || password->isEmpty()) {
        handshakeTimer_.cancel();
        statusText_ = QStringLiteral("Enter unattended access password");
        awaitingPassword_ = true;
        auto prompt = std::make_shared<Completion<std::optional<QString>>>();
        passwordPrompt_ = prompt;
        notify();
        password = co_await *prompt;
        if (alive.expired()) co_return;
    }
    // Checked on both paths, prompt or not, before any proof is computed.
    if (epoch_ != epoch) co_return;

    // A password answered for a different session, or an empty answer, leads to the final line
    // instead. That line ends the session if this side is still a client.
    if (password && !password->isEmpty() && role_ == SessionRole::client &&
        sessionId_ == sessionId) {
        statusText_ = QStringLiteral("Verifying unattended access password...");
        startHandshakeTimeout(QStringLiteral("Host did not respond after password verification."));
        notify();
        QString proof;
        // Version 1 derives the key from salt and password only. Version 2 runs the iterated
        // derivation off the calling coroutine and binds both device IDs, the key, the nonce and
        // the session ID into the proof.
        if (version < 2) {
            proof = computeAuthProof(deriveUnattendedKey(salt, *password), nonce);
        } else {
            auto derive = deriveUnattendedKeyV2Async(salt, *password, int(iterations));
            const QString key = co_await std::move(derive);
            if (alive.expired() || epoch_ != epoch) co_return;
            proof = computeAuthProofV2(settings_.deviceId(), peerId, key, nonce, *sessionId);
        }
        // Read and reset by handleClientAccepted, which marks the desk as version-2-only.
        answeredProofV2_ = version >= 2;
        relay(QStringLiteral("auth_response"), authResponsePayload(proof, version < 2 ? 1 : 2));
        co_return;
    }
    if (role_ == SessionRole::client) co_await endSession(false, true);
}

// The prompt is taken out before it is completed, so a second submit finds nothing to complete. A
// password is remembered only when the user asked for that and the password is non-empty.
void WebRtcSessionManager::submitPassword(std::optional<QString> password, bool remember) {
    awaitingPassword_ = false;
    auto prompt = std::exchange(passwordPrompt_, nullptr);
    const bool given = password && !password->isEmpty();
    if (given) lastUsedPassword_ = password;
    pendingRememberPassword_ = remember && given ? password : std::nullopt;
    // A password typed at the prompt does not count as supplied. A later wrong-password rejection
    // therefore leaves the saved password alone.
    passwordSupplied_ = false;
    notify();
    // Completed last, so the resumed handleAuthChallenge sees the state set above.
    if (prompt) prompt->complete(password);
}

QCoro::Task<> WebRtcSessionManager::handleClientAccepted(SignalingEnvelope envelope) {
    std::weak_ptr<char> alive = alive_;
    const auto epoch = epoch_;
    // Both flags are taken with exchange so they apply to this acceptance only, even when a later
    // await returns early.
    const auto remember = std::exchange(pendingRememberPassword_, std::nullopt);
    const bool provedWithV2 = std::exchange(answeredProofV2_, false);
    // The payload's "platform" text is preferred, then the envelope's platform. With neither,
    // remotePlatform_ keeps its value.
    if (envelope.payload) {
        if (auto platform = json_members::textIfText(*envelope.payload, "platform")) {
            remotePlatform_ = QString::fromStdString(*platform);
        } else if (envelope.platform) {
            remotePlatform_ = envelope.platform;
        }
    } else if (envelope.platform) {
        remotePlatform_ = envelope.platform;
    }

    reconnectPeerId_ = peerId_;
    reconnectPeerLabel_ = peerLabel_;
    reconnectPassword_ = lastUsedPassword_;
    // Automatic reconnects reuse the last password used. Failing that, they use the password saved
    // for this desk.
    if (!reconnectPassword_ && peerId_) {
        if (auto desk = settings_.findSavedDesk(*peerId_)) reconnectPassword_ = desk->savedPassword;
    }
    reconnectArmed_ = true;

    phase_ = SessionPhase::negotiating;
    statusText_ = QStringLiteral("Establishing encrypted P2P stream...");
    startHandshakeTimeout(QStringLiteral("WebRTC connection timed out."));
    notify();

    if (remember && peerId_) {
        auto store = settings_.rememberDeskPassword(*peerId_, *remember, peerLabel_);
        co_await std::move(store);
        if (alive.expired() || epoch_ != epoch) co_return;
    }
    // After the password is remembered, so that a desk saved just now is
    // marked as well.
    if (provedWithV2 && peerId_) {
        auto mark = settings_.requireProofV2(*peerId_);
        co_await std::move(mark);
        if (alive.expired() || epoch_ != epoch) co_return;
    }
    co_await createClientOffer();
}

// Treats a rejection as a wrong password when the code is "invalid_password" or the reason starts
// with "Invalid unattended password". A "locked" code, or a reason about too many failed attempts,
// overrides this and takes the error path below.
QCoro::Task<> WebRtcSessionManager::handleClientRejected(SignalingEnvelope envelope) {
    std::weak_ptr<char> alive = alive_;
    // The retry below is for this attempt only: not once the user ended it or
    // connected elsewhere while the keychain was answering.
    const auto epoch = epoch_;
    const auto intent = userIntent_;
    const auto movedOn = [&] {
        return alive.expired() || epoch_ != epoch || userIntent_ != intent;
    };
    const QString reason = textMember(envelope.payload, "reason", "Session rejected");
    const auto code =
        envelope.payload ? json_members::textIfText(*envelope.payload, "code") : std::nullopt;
    const bool wrongPassword = (code && *code == "invalid_password") ||
                               reason.startsWith(QLatin1String("Invalid unattended password"));
    const bool locked = (code && *code == "locked") ||
                        reason.contains(QLatin1String("Too many failed password attempts"));

    if (wrongPassword && !locked && peerId_) {
        const auto label = peerLabel_;
        const QString peerId = *peerId_;
        // The saved password is cleared only when it came with the connect call, not when it was
        // typed at the prompt.
        if (passwordSupplied_) {
            auto clear = settings_.clearSavedPassword(peerId);
            co_await std::move(clear);
            if (movedOn()) co_return;
        }
        pendingRememberPassword_.reset();
        co_await endSession(false, false);
        // Ending moves the epoch on by itself: from here only the user counts.
        if (alive.expired() || userIntent_ != intent) co_return;
        // The retry passes no password. The next challenge therefore opens the password prompt,
        // and the messages below replace the connecting status.
        auto again = connectToDesk(label, peerId);
        co_await std::move(again);
        if (alive.expired()) co_return;
        if (role_ == SessionRole::client) {
            statusText_ = QStringLiteral("Wrong password. Please try again.");
            errorText_ = QStringLiteral("Invalid unattended password");
            notify();
        }
        co_return;
    }
    // Any other rejection ends the session with the reason shown and drops the stored reconnect
    // credentials.
    errorText_ = reason;
    clearAutoReconnectCredentials();
    co_await endSession(true, false);
}

// Clears the buffered candidates and builds the ICE configuration from settings and the signaling
// server's list. It then awaits the factory. If the session ended meanwhile, the new connection is
// closed and "Session ended" is thrown to the caller.
QCoro::Task<> WebRtcSessionManager::createPeerConnection() {
    std::weak_ptr<char> alive = alive_;
    const auto epoch = epoch_;
    remoteDescriptionSet_ = false;
    pendingCandidates_.clear();
    pendingCandidatesOverflowed_ = false;

    webrtc::Configuration configuration;
    for (const auto& entry : settings_.buildIceServers(signaling_.iceServers())) {
        configuration.iceServers.push_back(
            {entry.urls, entry.username.value_or(QString()), entry.credential.value_or(QString())});
    }
    auto create = factory_.createPeerConnection(configuration);
    auto pc = co_await std::move(create);
    if (alive.expired() || epoch_ != epoch) {
        try {
            pc->close();
        } catch (...) {
        }
        throw std::runtime_error("Session ended");
    }
    peerConnection_ = pc;
    auto* raw = pc.get();
    // Every handler compares `raw` with the current connection. Signals from a replaced
    // connection, or from one being ended, therefore do nothing.
    connect(raw, &webrtc::PeerConnection::iceCandidate, this,
            [this, raw](const webrtc::IceCandidate& candidate) {
                if (peerConnection_.get() != raw || endingOperation_) return;
                if (!peerId_ || !sessionId_ || candidate.candidate.isEmpty()) return;
                relay(QStringLiteral("ice_candidate"),
                      iceCandidatePayload(candidate.candidate, candidate.sdpMid,
                                          candidate.sdpMLineIndex));
            });
    connect(raw, &webrtc::PeerConnection::connectionStateChanged, this,
            [this, raw](webrtc::PeerConnectionState state) {
                // A connection that is being torn down reports its own end.
                if (peerConnection_.get() != raw || endingOperation_) return;
                using S = webrtc::PeerConnectionState;
                // Connection state and ICE state map the same way: Failed calls onLinkDown(true)
                // and Disconnected calls onLinkDown(false). Either report of Connected may call
                // markConnected.
                if (state == S::Connected)
                    markConnected();
                else if (state == S::Failed)
                    onLinkDown(true);
                else if (state == S::Disconnected)
                    onLinkDown(false);
            });
    connect(raw, &webrtc::PeerConnection::iceConnectionStateChanged, this,
            [this, raw](webrtc::IceConnectionState state) {
                if (peerConnection_.get() != raw || endingOperation_) return;
                using S = webrtc::IceConnectionState;
                if (state == S::Connected || state == S::Completed)
                    markConnected();
                else if (state == S::Failed)
                    onLinkDown(true);
                else if (state == S::Disconnected)
                    onLinkDown(false);
            });
    connect(raw, &webrtc::PeerConnection::track, this,
            [this, raw](const webrtc::TrackEvent& event) { onTrack(raw, event); });
    connect(raw, &webrtc::PeerConnection::dataChannel, this,
            [this, raw](const webrtc::DataChannelPtr& channel) { onDataChannel(raw, channel); });
}

// An audio track starts enabled or disabled to match the current mute. A track with no stream is
// added to one local "pel-remote" stream, created on first need, which then becomes the renderer's
// source.
void WebRtcSessionManager::onTrack(const webrtc::PeerConnection* source,
                                   const webrtc::TrackEvent& event) {
    if (peerConnection_.get() != source || !event.track) return;
    if (event.track->kind() == webrtc::MediaKind::Audio) {
        event.track->setEnabled(!audioMuted_);
        audioPlayer_.unlockPlayback();
    }
    if (!event.streams.empty() && event.streams.front()) {
        renderer_->setSource(event.streams.front());
    } else {
        if (!remoteStream_)
            remoteStream_ = webrtc::createLocalMediaStream(QStringLiteral("pel-remote"));
        remoteStream_->addTrack(event.track);
        renderer_->setSource(remoteStream_);
    }
    try {
        renderer_->setMuted(audioMuted_);
    } catch (...) {
    }
    notify();
}

// Asks for video and audio receive-only and opens four data channels. "pel-input" and "pel-audio"
// are unreliable; "pel-events" and "pel-control" use the default settings. Any failure, including
// the "Session ended" from createPeerConnection, ends the session with an error, unless the
// session has already moved on.
QCoro::Task<> WebRtcSessionManager::createClientOffer() {
    std::weak_ptr<char> alive = alive_;
    const auto epoch = epoch_;
    std::optional<QString> failure;
    try {
        co_await createPeerConnection();
        if (alive.expired() || epoch_ != epoch) co_return;
        auto pc = peerConnection_;
        pc->addTransceiver(webrtc::MediaKind::Video, webrtc::TransceiverDirection::RecvOnly);
        pc->addTransceiver(webrtc::MediaKind::Audio, webrtc::TransceiverDirection::RecvOnly);

        inputChannel_ = pc->createDataChannel(QStringLiteral("pel-input"), unreliableChannel());
        bindInputChannel(inputChannel_);
        eventsChannel_ = pc->createDataChannel(QStringLiteral("pel-events"), {});
        bindInputChannel(eventsChannel_);
        controlChannel_ = pc->createDataChannel(QStringLiteral("pel-control"), {});
        bindControlChannel(controlChannel_);
        audioChannel_ = pc->createDataChannel(QStringLiteral("pel-audio"), unreliableChannel());
        bindAudioChannel(audioChannel_);

        const auto offer = co_await pc->createOffer();
        if (alive.expired() || epoch_ != epoch) co_return;
        const QString sdp = co_await setLocalDescriptionEnhanced(offer, quality_);
        if (alive.expired() || epoch_ != epoch) co_return;
        relay(QStringLiteral("webrtc_offer"),
              webrtcOfferPayload(sdp, webrtc::toString(offer.type)));
    } catch (...) {
        if (alive.expired() || epoch_ != epoch) co_return;
        failure = currentErrorText();
    }
    if (!failure) co_return;
    errorText_ = QStringLiteral("Failed to create WebRTC offer: %1").arg(*failure);
    co_await endSession(true, true);
}

// Takes the whole buffer in one step and adds each candidate in order. A candidate that fails to
// add is skipped; the loop stops only when there was no connection at the start.
QCoro::Task<> WebRtcSessionManager::flushPendingCandidates() {
    auto pc = peerConnection_;
    auto candidates = std::exchange(pendingCandidates_, {});
    for (auto& candidate : candidates) {
        if (!pc) break;
        try {
            auto add = pc->addIceCandidate(std::move(candidate));
            co_await std::move(add);
        } catch (...) {
        }
    }
}

// An answer without "sdp" or "type" text, or arriving with no connection, is ignored without an
// error.
QCoro::Task<> WebRtcSessionManager::handleClientAnswer(SignalingEnvelope envelope) {
    if (!envelope.payload || !peerConnection_) co_return;
    const auto sdp = json_members::textIfText(*envelope.payload, "sdp");
    const auto type = json_members::textIfText(*envelope.payload, "type");
    if (!sdp || !type) co_return;
    std::weak_ptr<char> alive = alive_;
    const auto epoch = epoch_;
    QString failure;
    try {
        const auto sdpType = webrtc::sdpTypeFromString(QString::fromStdString(*type));
        if (!sdpType) throw std::runtime_error("unknown description type");
        const auto enhanced = enhanceSdpForRemoteDesktop(*sdp, quality_);
        auto pc = peerConnection_;
        const webrtc::SessionDescription remote{*sdpType, QString::fromStdString(enhanced)};
        auto apply = pc->setRemoteDescription(remote);
        co_await std::move(apply);
        if (alive.expired() || epoch_ != epoch) co_return;
        // Set before the buffered candidates are flushed, after the remote description is in
        // place.
        remoteDescriptionSet_ = true;
        co_await flushPendingCandidates();
        co_return;
    } catch (...) {
        if (alive.expired() || epoch_ != epoch) co_return;
        failure = currentErrorText();
    }
    // Once connected, a failed answer is only logged and the session stays up. Before that, it
    // ends the session with an error.
    if (phase_ == SessionPhase::connected) {
        qWarning().noquote()
            << QStringLiteral("Pellory: failed to apply restart answer: %1").arg(failure);
        co_return;
    }
    errorText_ = QStringLiteral("Failed to apply remote answer: %1").arg(failure);
    co_await endSession(true, true);
}

}  // namespace pellory
