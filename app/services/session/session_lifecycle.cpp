// The engine's state machine: construction and wiring, signaling dispatch
// with its guards, handshake time-outs, marking a session connected, and the
// one teardown every end of a session goes through.
#include <QCoreApplication>
#include <QMetaObject>

#include "core/app_settings.h"
#include "core/identity.h"
#include "services/files/file_transfer_service.h"
#include "services/session/session_log.h"
#include "services/session/webrtc_session_manager.h"
#include "services/signaling/signaling_service.h"
#include "services/wire/json_members.h"

namespace pellory {

namespace {

// Resumes the awaiting coroutine from the event loop: lets callers that
// arrive meanwhile (a second endSession, a connect request answered "busy")
// see the running teardown.
QCoro::Task<> yieldToEventLoop() {
    auto resumed = std::make_shared<Completion<bool>>();
    // Posted to the application object as a queued call, so the completion fires on a later pass
    // of the event loop, not inside this call.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [resumed] { resumed->complete(true); }, Qt::QueuedConnection);
    co_await *resumed;
}

// Catches every error of the task and logs it under what, so a detached task never ends with an
// unhandled exception.
QCoro::Task<> runDetached(QCoro::Task<> task, QString what) {
    try {
        co_await std::move(task);
    } catch (...) {
        logSessionFailure(what, currentErrorText());
    }
}

}  // namespace

// Wires the engine to signaling, file transfer and host services. The clipboard falls back to the
// application clipboard when the platform supplies none. The quality preset and cursor setting
// start from the stored settings.
WebRtcSessionManager::WebRtcSessionManager(AppSettings& settings, SignalingService& signaling,
                                           FileTransferService& fileTransfer, Platform platform,
                                           QObject* parent)
    : QObject(parent),
      settings_(settings),
      signaling_(signaling),
      fileTransfer_(fileTransfer),
      clock_(platform.clock),
      factory_(platform.peerConnections),
      capture_(platform.screenCapture),
      hostServices_(platform.hostServices),
      clipboard_(platform.clipboard ? platform.clipboard : &applicationClipboard()),
      lockout_(platform.clock),
      quality_(settings.qualityPreset()),
      showRemoteCursor_(settings.showRemoteCursor()),
      audioPlayer_(platform.hostServices),
      renderer_(std::make_unique<webrtc::VideoRenderer>()) {
    // Qt connections with this object as context, so they end with it.
    connect(&signaling_, &SignalingService::messages, this,
            &WebRtcSessionManager::onSignalingMessage);
    connect(&signaling_, &SignalingService::changed, this,
            &WebRtcSessionManager::onSignalingStateChanged);
    std::weak_ptr<char> alive = alive_;
    // The send callback refuses once the manager is destroyed, because alive_ is checked first.
    fileTransfer_.bindSession(
        [this, alive](const QByteArray& utf8) { return !alive.expired() && sendControlText(utf8); },
        [this]() { return waitForControlBufferLow(); }, [this]() { return waitForControlOpen(); });
    // The audio and resume listeners check alive_ too, so a late callback does nothing.
    hostServices_.setAudioPacketListener([this, alive](const QByteArray& packet) {
        if (!alive.expired()) onHostCapturedAudioPacket(packet);
    });
    hostServices_.setSystemResumeListener([this, alive] {
        if (!alive.expired()) onAppResumed();
    });
}

WebRtcSessionManager::~WebRtcSessionManager() {
    // Reset first, so coroutines and callbacks still holding a weak copy see the manager as gone
    // from here on.
    alive_.reset();
    handshakeTimer_.cancel();
    statsTimer_.cancel();
    qualityReapplyTimer_.cancel();
    linkRetryTimer_.cancel();
    hostLinkLossTimer_.cancel();
    resumeProbeTimer_.cancel();
    // Listeners are cleared so host services stop calling into this object.
    hostServices_.setAudioPacketListener({});
    hostServices_.setSystemResumeListener({});
    fileTransfer_.bindSession({}, {});
    if (peerConnection_) {
        // Signals are disconnected before closing, so anything the connection emits while closing
        // no longer reaches this object.
        QObject::disconnect(peerConnection_.get(), nullptr, this, nullptr);
        try {
            peerConnection_->close();
        } catch (...) {
        }
    }
}

QString WebRtcSessionManager::qualityName() const {
    return QString::fromUtf8(qualityPresetName(quality_).data());
}

QDateTime WebRtcSessionManager::connectedAtValue() const {
    // An invalid QDateTime while not connected. Otherwise the time point is read as milliseconds
    // since its clock's epoch.
    if (!connectedAt_) return {};
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<Millis>(connectedAt_->time_since_epoch()).count());
}

QVariantList WebRtcSessionManager::remoteMonitorList() const {
    QVariantList list;
    // One map per monitor with index, id and name, in the order held.
    for (const auto& monitor : remoteMonitors_) {
        list.push_back(QVariantMap{{QStringLiteral("index"), monitor.index},
                                   {QStringLiteral("id"), QString::fromStdString(monitor.id)},
                                   {QStringLiteral("name"), QString::fromStdString(monitor.name)}});
    }
    return list;
}

void WebRtcSessionManager::detach(QCoro::Task<> task, const char* what) {
    // The wrapper runs on by itself once this returns; QCoro frees it when it
    // finishes.
    (void)runDetached(std::move(task), QString::fromUtf8(what));
}

void WebRtcSessionManager::relayTo(const QString& sessionId, const QString& targetId,
                                   const QString& type, const std::optional<OrderedJson>& payload) {
    signaling_.sendRelay(sessionId, targetId, type, payload);
}

void WebRtcSessionManager::relay(const QString& type, const std::optional<OrderedJson>& payload) {
    // Without both a session and a peer, nothing is sent.
    if (!sessionId_ || !peerId_) return;
    relayTo(*sessionId_, *peerId_, type, payload);
}

// --- signaling dispatch ---

void WebRtcSessionManager::onSignalingMessage(const SignalingEnvelope& envelope) {
    // Errors thrown synchronously by a handler are logged with the message type and go no further.
    try {
        dispatchSignaling(envelope);
    } catch (...) {
        logSessionFailure(QStringLiteral("signaling message %1").arg(envelope.type),
                          currentErrorText());
    }
}

bool WebRtcSessionManager::fromPeer(const SignalingEnvelope& envelope) const {
    // Same session, a sender present, and that sender matching the peer once both IDs pass through
    // normalizeDeviceId.
    return sessionId_ && envelope.sessionId == sessionId_ && envelope.fromId && peerId_ &&
           normalizeDeviceId(*envelope.fromId) == normalizeDeviceId(*peerId_);
}

void WebRtcSessionManager::dispatchSignaling(const SignalingEnvelope& envelope) {
    const QString& type = envelope.type;
    const QString what = QStringLiteral("signaling message %1").arg(type);
    // detach copies the text into a QString before returning, so this buffer only needs to outlive
    // each call.
    const auto whatUtf8 = what.toUtf8();
    if (type == QLatin1String("connect_request")) {
        handleIncomingConnectRequest(envelope);
    } else if (type == QLatin1String("auth_challenge")) {
        detach(handleAuthChallenge(envelope), whatUtf8.constData());
    } else if (type == QLatin1String("auth_response")) {
        detach(handleAuthResponse(envelope), whatUtf8.constData());
    } else if (type == QLatin1String("session_accepted")) {
        // Honoured only while requesting or authenticating, so a late or repeated acceptance is
        // ignored.
        if (role_ == SessionRole::client && fromPeer(envelope) &&
            (phase_ == SessionPhase::requesting || phase_ == SessionPhase::authenticating)) {
            detach(handleClientAccepted(envelope), whatUtf8.constData());
        }
    } else if (type == QLatin1String("session_rejected")) {
        if (role_ == SessionRole::client && fromPeer(envelope)) {
            detach(handleClientRejected(envelope), whatUtf8.constData());
        }
    } else if (type == QLatin1String("peer_offline")) {
        // Checks only the session, not the sender, and is ignored once connected.
        if (role_ == SessionRole::client && sessionId_ && envelope.sessionId == sessionId_ &&
            phase_ != SessionPhase::connected) {
            errorText_ = QStringLiteral("Target desk is offline");
            clearAutoReconnectCredentials();
            detach(endSession(true, false), whatUtf8.constData());
        }
    } else if (type == QLatin1String("webrtc_offer")) {
        if (role_ == SessionRole::host && fromPeer(envelope)) {
            detach(handleHostOffer(envelope), whatUtf8.constData());
        }
    } else if (type == QLatin1String("webrtc_answer")) {
        if (role_ == SessionRole::client && fromPeer(envelope)) {
            detach(handleClientAnswer(envelope), whatUtf8.constData());
        }
    } else if (type == QLatin1String("ice_candidate")) {
        // This handler does its own sender check.
        handleIceCandidate(envelope);
    } else if (type == QLatin1String("session_end")) {
        if (fromPeer(envelope)) handleSessionEnd(envelope);
    } else if (type == QLatin1String("error")) {
        if (envelope.sessionId && sessionId_ && envelope.sessionId == sessionId_) {
            qWarning().noquote() << QStringLiteral("Pellory: signaling error for session: %1")
                                        .arg(envelope.error.value_or(QString()));
            // The server turned the request away: waiting for the host's
            // answer would only end in a time-out that explains nothing.
            if (envelope.error == QLatin1String("rate_limited") && role_ == SessionRole::client &&
                phase_ == SessionPhase::requesting) {
                errorText_ = QStringLiteral(
                    "Too many connection requests to this desk. Wait a few seconds and try again.");
                clearAutoReconnectCredentials();
                detach(endSession(true, false), "rate-limited request");
            }
        }
    }
}

void WebRtcSessionManager::handleIceCandidate(const SignalingEnvelope& envelope) {
    // Candidates from anyone but the peer, or arriving with no connection or payload, are dropped.
    if (!fromPeer(envelope) || !peerConnection_ || !envelope.payload) return;
    const auto& payload = *envelope.payload;
    const auto text = json_members::textIfText(payload, "candidate");
    // A missing or empty candidate text is skipped.
    if (!text || text->empty()) return;
    webrtc::IceCandidate candidate;
    candidate.candidate = QString::fromStdString(*text);
    if (auto mid = json_members::textIfText(payload, "sdpMid")) {
        candidate.sdpMid = QString::fromStdString(*mid);
    }
    if (auto index = json_members::truncated(payload, "sdpMLineIndex")) {
        candidate.sdpMLineIndex = int(*index);
    }
    // The stack cannot take candidates before the remote description, so they wait in
    // pendingCandidates_ up to kMaxPendingCandidates. The warning is logged once per session,
    // because the flag is only cleared at teardown.
    if (!remoteDescriptionSet_) {
        if (pendingCandidates_.size() < kMaxPendingCandidates) {
            pendingCandidates_.push_back(std::move(candidate));
        } else if (!std::exchange(pendingCandidatesOverflowed_, true)) {
            qWarning().noquote()
                << QStringLiteral(
                       "Pellory: more than %1 ICE candidates before the remote description; "
                       "the rest of them are dropped")
                       .arg(kMaxPendingCandidates);
        }
        return;
    }
    // A candidate the stack refuses is no reason to disturb the session.
    (void)ignoringErrors([](webrtc::PeerConnectionPtr pc, webrtc::IceCandidate c) -> QCoro::Task<> {
        // Connection and candidate arrive as arguments, not captures, so they live in the
        // coroutine frame after the temporary lambda is gone.
        auto add = pc->addIceCandidate(std::move(c));
        co_await std::move(add);
    }(peerConnection_, std::move(candidate)));
}

void WebRtcSessionManager::handleSessionEnd(const SignalingEnvelope& envelope) {
    std::optional<std::string> reason;
    if (envelope.payload) reason = json_members::textIfText(*envelope.payload, "reason");
    const bool peerDisconnected = reason && *reason == "peer_disconnected";
    // The signaling server lost the peer, but the peer-to-peer link may well
    // still carry the session.
    if (peerDisconnected && phase_ == SessionPhase::connected) return;
    statusText_ = QStringLiteral("Remote peer disconnected");
    // Only a viewer keeps an error text, and endSession's keepError follows the same flag.
    const bool client = role_ == SessionRole::client;
    if (client) {
        errorText_ = peerDisconnected ? QStringLiteral("Remote desk went offline")
                                      : QStringLiteral("Remote desk ended the session");
    }
    clearAutoReconnectCredentials();
    // The peer is not notified, since it ended the session.
    detach(endSession(client, false), "session end");
}

// --- time-outs and connected ---

void WebRtcSessionManager::startHandshakeTimeout(const QString& message, Millis duration) {
    // Replaces any earlier time-out. The timer ends the session only if it is the same session,
    // still mid-handshake and not waiting on a password prompt.
    handshakeTimer_.cancel();
    const auto epoch = epoch_;
    handshakeTimer_ = clock_.singleShot(duration, [this, epoch, message] {
        if (epoch_ != epoch || phase_ == SessionPhase::idle || phase_ == SessionPhase::connected ||
            awaitingPassword_) {
            return;
        }
        errorText_ = message;
        // Keeps the error text and tells the peer the session ended.
        detach(endSession(true, true), "session end");
    });
}

void WebRtcSessionManager::markConnected() {
    // Runs even when already connected; everything after it runs once per session.
    onLinkUp();
    if (phase_ == SessionPhase::connected || phase_ == SessionPhase::idle) return;
    handshakeTimer_.cancel();
    phase_ = SessionPhase::connected;
    connectedAt_ = clock_.now();
    // Reaching connected resets the count of seamless reconnects.
    seamlessReconnects_ = 0;
    statusText_ = QStringLiteral("Connected (DTLS-SRTP Encrypted)");
    startStatsPolling();
    notify();
    if (role_ != SessionRole::host) return;
    // The quality is applied now and again after kQualityReapplyDelay. The second run is skipped
    // if the session, role or phase changed meanwhile.
    detach(applyHostVideoQuality(quality_), "quality change");
    if (allowControl_) {
        (void)ignoringErrors(hostServices_.setCursorVisible(hostCursorVisible_));
    }
    const auto epoch = epoch_;
    qualityReapplyTimer_ = clock_.singleShot(kQualityReapplyDelay, [this, epoch] {
        if (epoch_ != epoch || role_ != SessionRole::host || phase_ != SessionPhase::connected) {
            return;
        }
        detach(applyHostVideoQuality(quality_), "quality change");
    });
}

// --- ending ---

QCoro::Task<> WebRtcSessionManager::endSession(bool keepError, bool notifyPeer,
                                               bool preserveAutoReconnect) {
    // Auto-reconnect credentials are dropped even by a caller that only joins a running teardown,
    // unless preserveAutoReconnect is set.
    if (!preserveAutoReconnect) clearAutoReconnectCredentials();
    // Only one teardown runs at a time. A later caller waits for the running one and can only
    // raise keepError, never lower it.
    if (endingOperation_) {
        if (keepError) keepErrorRequested_ = true;
        auto running = endingOperation_;
        co_await *running;
        co_return;
    }
    keepErrorRequested_ = keepError;
    auto operation = std::make_shared<Completion<bool>>();
    endingOperation_ = operation;
    std::weak_ptr<char> alive = alive_;
    // The error is held until endingOperation_ is cleared and the waiters are released, so a
    // failing teardown never leaves later callers waiting.
    std::exception_ptr error;
    try {
        co_await endSessionImpl(notifyPeer);
    } catch (...) {
        error = std::current_exception();
    }
    // The member is touched only if the manager still exists.
    if (!alive.expired()) endingOperation_.reset();
    operation->complete(true);
    if (error) std::rethrow_exception(error);
}

QCoro::Task<> WebRtcSessionManager::endSessionImpl(bool notifyPeer) {
    std::weak_ptr<char> alive = alive_;
    // 1-3: from here on every continuation of the old session is stale.
    ++epoch_;
    stopHostInputQueue();
    clearControlRequests();
    statsTimer_.cancel();
    handshakeTimer_.cancel();
    linkRetryTimer_.cancel();
    hostLinkLossTimer_.cancel();
    resumeProbeTimer_.cancel();
    qualityReapplyTimer_.cancel();
    waitingForSignaling_ = false;
    // A pending password prompt completes with no password, so whoever waits on it resumes instead
    // of hanging.
    if (auto prompt = std::exchange(passwordPrompt_, nullptr)) prompt->complete(std::nullopt);

    // Callers that arrive now join this teardown instead of starting another.
    co_await yieldToEventLoop();
    // After the yield the manager may have been destroyed; nothing below runs then.
    if (alive.expired()) co_return;

    // 4
    if (notifyPeer && peerId_ && sessionId_) relay(QStringLiteral("session_end"));

    // 5
    const bool wasHost = role_ == SessionRole::host;
    // Members are taken out before anything is closed. Later steps work on the local copies, and
    // the members are already empty when notify runs.
    auto pc = std::exchange(peerConnection_, nullptr);
    if (pc) QObject::disconnect(pc.get(), nullptr, this, nullptr);
    std::vector<webrtc::DataChannelPtr> channels{
        std::exchange(inputChannel_, nullptr), std::exchange(eventsChannel_, nullptr),
        std::exchange(controlChannel_, nullptr), std::exchange(audioChannel_, nullptr)};
    for (const auto& channel : channels) {
        // Each channel is disconnected so closing it at the end cannot call back into this object.
        if (channel) QObject::disconnect(channel.get(), nullptr, this, nullptr);
    }
    auto stream = std::exchange(hostStream_, nullptr);
    audioCaptureStopped_ = false;
    audioPlayer_.stop();
    remoteStream_.reset();
    videoSender_.reset();
    audioSender_.reset();
    remoteDescriptionSet_ = false;
    pendingCandidates_.clear();
    pendingCandidatesOverflowed_ = false;
    lastMoveSequence_ = -1;
    moveInFlight_ = false;
    queuedHostMove_.reset();
    capturedCursorVisible_ = false;
    linkUp_ = false;
    iceRestartAttempts_ = 0;

    // 6
    role_ = SessionRole::none;
    phase_ = SessionPhase::idle;
    sessionId_.reset();
    peerId_.reset();
    peerLabel_.reset();
    remotePlatform_.reset();
    connectedAt_.reset();
    pendingRequest_.reset();
    authNonce_.reset();
    connectPassword_.reset();
    pendingRememberPassword_.reset();
    requestedQuality_.reset();
    passwordSupplied_ = false;
    requestedShowCursor_ = false;
    awaitingPassword_ = false;
    allowControl_ = true;
    allowFileTransfer_ = true;
    remoteMonitors_.clear();
    activeMonitor_ = 0;
    // Every statistics figure and baseline is cleared, so the next session's first tick starts
    // without rates.
    statsFps_ = statsRttMs_ = statsKbps_ = statsFrameWidth_ = statsFrameHeight_ = 0;
    statsBytesReceived_ = 0;
    statsSampledAt_.reset();
    statsSample_ = {};
    statsPackets_.reset();
    statsJitterBuffer_.reset();
    statsDecode_.reset();
    statsRender_.reset();
    statsSent_.reset();
    bandwidthReport_.reset();
    captureFrameRate_.reset();
    // keepErrorRequested_ may have been raised by a caller that joined after the teardown began.
    if (!keepErrorRequested_) errorText_.reset();

    // 7
    if (rendererReady_) {
        try {
            renderer_->setSource(nullptr);
        } catch (...) {
        }
    }

    // 8: the screens see idle from here on.
    fileTransfer_.clear();
    notify();

    // 9: undo what the session changed on the host, whatever fails.
    if (wasHost) {
        auto stopCapture = ignoringErrors(hostServices_.stopAudioCapture());
        co_await std::move(stopCapture);
        if (alive.expired()) co_return;
        auto showCursor = ignoringErrors(hostServices_.setCursorVisible(true));
        co_await std::move(showCursor);
        if (alive.expired()) co_return;
        auto release = ignoringErrors(hostServices_.releaseAll());
        co_await std::move(release);
        if (alive.expired()) co_return;
        auto restore = ignoringErrors(hostServices_.restoreDisplayResolution());
        co_await std::move(restore);
        if (alive.expired()) co_return;
    }

    // 10-12
    if (stream) {
        for (const auto& track : stream->getTracks()) {
            try {
                track->stop();
            } catch (...) {
            }
        }
    }
    for (const auto& channel : channels) {
        if (!channel) continue;
        try {
            channel->close();
        } catch (...) {
        }
    }
    if (pc) {
        try {
            pc->close();
        } catch (...) {
        }
    }
}

void WebRtcSessionManager::clearError() {
    // Notifies only when there was an error to clear.
    if (!errorText_) return;
    errorText_.reset();
    notify();
}

QCoro::Task<> WebRtcSessionManager::initRenderer() {
    // One attempt per manager. A failure is remembered in rendererFailed_, so it is not retried.
    if (rendererReady_ || rendererFailed_) co_return;
    try {
        renderer_->initialize();
        rendererReady_ = true;
    } catch (...) {
        rendererFailed_ = true;
        logSessionFailure(QStringLiteral("video renderer init"), currentErrorText());
    }
}

void WebRtcSessionManager::clearAutoReconnectCredentials() {
    lastUsedPassword_.reset();
    reconnectPeerId_.reset();
    reconnectPassword_.reset();
    reconnectPeerLabel_.reset();
    // Also disarms reconnecting and resets the seamless-reconnect count.
    reconnectArmed_ = false;
    seamlessReconnects_ = 0;
}

// --- QML-friendly forms ---

void WebRtcSessionManager::connectTo(const QString& deskId, const QString& label,
                                     const QString& password) {
    // Empty label or password text becomes an absent value.
    detach(connectToDesk(label.isEmpty() ? std::nullopt : std::optional<QString>(label), deskId,
                         password.isEmpty() ? std::nullopt : std::optional<QString>(password)),
           "connect");
}

void WebRtcSessionManager::submitPasswordText(const QString& password, bool remember) {
    submitPassword(password, remember);
}

// An absent password cancels the prompt.
void WebRtcSessionManager::cancelPassword() { submitPassword(std::nullopt); }

void WebRtcSessionManager::end() {
    // userIntent_ is counted before the teardown starts.
    ++userIntent_;
    detach(endSession(), "session end");
}

void WebRtcSessionManager::acceptPendingRequest() {
    // Does nothing when no request is pending.
    if (pendingRequest_) detach(acceptIncomingRequest(*pendingRequest_), "accept request");
}

void WebRtcSessionManager::rejectPendingRequest() {
    if (pendingRequest_) detach(rejectIncomingRequest(*pendingRequest_), "reject request");
}

void WebRtcSessionManager::setQuality(const QString& presetName) {
    // The preset name passes through qualityPresetFromText before the mode is set.
    detach(setQualityMode(qualityPresetFromText(presetName.toStdString())), "quality change");
}

}  // namespace pellory
