// The host side of a session: incoming requests, the local user's approval
// or the unattended password, screen capture, answering the client's offer
// and the permissions the host's user can change during a session.
#include "core/app_settings.h"
#include "core/identity.h"
#include "services/files/file_transfer_service.h"
#include "services/session/session_log.h"
#include "services/session/webrtc_session_manager.h"
#include "services/signaling/signaling_service.h"
#include "services/wire/json_members.h"
#include "services/wire/sdp_enhancer.h"

namespace pellory {

namespace {

// A capture failure that explains itself; its message is shown as it is.
class CaptureStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};


// Returns the constraint sets that captureHostScreenImpl tries in order until one yields a stream.
// With a source, each later set gives up more: the trailing flag, then the cursor mode, then the
// frame rate. Without a source, the first two sets are the same and the last keeps only defaults.
std::vector<webrtc::DisplayMediaConstraints> constraintSets(const std::optional<QString>& sourceId,
                                                            webrtc::CursorMode cursor, int rate) {
    using webrtc::DisplayMediaConstraints;
    using webrtc::VideoCaptureConstraints;
    // Every set keeps the chosen source, so a fallback never captures another monitor.
    if (sourceId) {
        return {
            DisplayMediaConstraints{VideoCaptureConstraints{sourceId, cursor, rate}, true},
            DisplayMediaConstraints{VideoCaptureConstraints{sourceId, cursor, rate}, false},
            DisplayMediaConstraints{VideoCaptureConstraints{sourceId, std::nullopt, rate}, false},
            DisplayMediaConstraints{VideoCaptureConstraints{sourceId, std::nullopt, std::nullopt},
                                    false},
        };
    }
    return {
        // The first set asks for system audio without processing; our capture
        // has no audio track, so it falls through to the next one.
        DisplayMediaConstraints{VideoCaptureConstraints{std::nullopt, cursor, rate}, true},
        DisplayMediaConstraints{VideoCaptureConstraints{std::nullopt, cursor, rate}, true},
        DisplayMediaConstraints{VideoCaptureConstraints{std::nullopt, cursor, rate}, false},
        DisplayMediaConstraints{VideoCaptureConstraints{}, false},
    };
}

}  // namespace

// Requests without a sender or session id, or with an empty or over-long session id, are dropped
// without a reply.
void WebRtcSessionManager::handleIncomingConnectRequest(const SignalingEnvelope& envelope) {
    if (!envelope.fromId || !envelope.sessionId || envelope.sessionId->isEmpty() ||
        envelope.sessionId->size() > kMaxSessionIdLength) {
        return;
    }
    const QString fromId = *envelope.fromId;
    const QString requestSession = *envelope.sessionId;
    // This path applies only while hosting the same device, compared by normalized id, under a
    // different session id, and not during an ending operation.
    if (role_ == SessionRole::host && !endingOperation_ && peerId_ && sessionId_ &&
        normalizeDeviceId(fromId) == normalizeDeviceId(*peerId_) && requestSession != *sessionId_) {
        // The desk we are in session with asks again under a new session: it
        // has given up the old one (a reconnect after an outage, its
        // "Reconnect" button). Waiting for our link-loss limit would only
        // turn it away as busy.
        detach(replaceSessionFromSamePeer(envelope), "signaling message connect_request");
        return;
    }
    // The busy reply is addressed explicitly to this request's session and sender, since neither
    // is the manager's own.
    if (phase_ != SessionPhase::idle || role_ != SessionRole::none || endingOperation_) {
        relayTo(requestSession, fromId, QStringLiteral("session_rejected"),
                sessionRejectedPayload(QStringLiteral("Host is busy in another session"),
                                       QStringLiteral("busy")));
        return;
    }
    // Reads that can fail come before any state changes.
    const OrderedJson payload = envelope.payload.value_or(OrderedJson::object());
    std::optional<QualityPreset> requested;
    // A quality member that is absent or null leaves requested empty; otherwise its text is
    // parsed.
    if (payload.contains("quality") && !payload["quality"].is_null()) {
        requested = qualityPresetFromText(json_members::textOr(payload, "quality", ""));
    }
    const bool showCursor = json_members::isTrue(payload, "showCursor");

    // Bumping the epoch makes tasks left over from earlier sessions stop at their next epoch
    // check.
    ++epoch_;
    requestedQuality_ = requested;
    requestedShowCursor_ = showCursor;
    role_ = SessionRole::host;
    sessionId_ = requestSession;
    peerId_ = fromId;
    // An empty or missing name falls back to the formatted device id.
    const QString name = envelope.name && !envelope.name->isEmpty() ? *envelope.name
                                                                     : formatDeviceId(fromId);
    peerLabel_ = name;

    // Unattended access needs the option enabled and both the salt and the key non-empty;
    // otherwise the local user must approve.
    const bool unattended = settings_.unattendedEnabled() && !settings_.unattendedSalt().isEmpty() &&
                            !settings_.unattendedKey().isEmpty();
    if (unattended) {
        // A locked-out peer is rejected, and endSession undoes the host state set just above.
        if (const auto lock = lockout_.lockedFor(fromId)) {
            relay(QStringLiteral("session_rejected"),
                  sessionRejectedPayload(AuthLockout::reasonFor(*lock), QStringLiteral("locked")));
            detach(endSession(false, false), "session end");
            return;
        }
        phase_ = SessionPhase::authenticating;
        statusText_ = QStringLiteral("Verifying %1...")
                          .arg(peerLabel_ && !peerLabel_->isEmpty() ? *peerLabel_
                                                                    : QStringLiteral("client"));
        // A fresh nonce for each request. handleAuthResponse takes it out, so it is used once.
        authNonce_ = generateRandomHex(24);
        startHandshakeTimeout(QStringLiteral("Client did not finish authentication."));
        notify();
        const auto params = settings_.authChallengeParams();
        std::optional<AuthKdfParams> v2;
        // The KDF iteration count is sent only for challenge versions 2 and up.
        if (params.version >= 2) v2 = AuthKdfParams{params.iterations};
        relay(QStringLiteral("auth_challenge"),
              authChallengePayload(*authNonce_, settings_.unattendedSalt(), v2));
        return;
    }
    // The attended path waits for the local user, with the longer kApprovalTimeout.
    phase_ = SessionPhase::waitingApproval;
    pendingRequest_ = IncomingConnectionRequest{
        requestSession, fromId, name,
        envelope.platform && !envelope.platform->isEmpty() ? *envelope.platform
                                                           : QStringLiteral("unknown")};
    startHandshakeTimeout(QStringLiteral("Connection request expired."), kApprovalTimeout);
    notify();
}

namespace {
// Requests match on session id and sender only; name and platform are ignored.
bool sameRequest(const std::optional<IncomingConnectionRequest>& pending,
                 const IncomingConnectionRequest& request) {
    return pending && pending->sessionId == request.sessionId && pending->fromId == request.fromId;
}
}  // namespace

// The old session is ended first, then the same envelope is handled again from the start.
QCoro::Task<> WebRtcSessionManager::replaceSessionFromSamePeer(SignalingEnvelope envelope) {
    std::weak_ptr<char> alive = alive_;
    co_await endSession(false, false);
    if (alive.expired()) co_return;
    handleIncomingConnectRequest(envelope);
}

QCoro::Task<> WebRtcSessionManager::acceptIncomingRequest(IncomingConnectionRequest request) {
    // A stale or duplicate accept is ignored unless the request is still pending and matches the
    // current host session.
    if (!sameRequest(pendingRequest_, request) || role_ != SessionRole::host ||
        phase_ != SessionPhase::waitingApproval || sessionId_ != request.sessionId ||
        peerId_ != request.fromId) {
        co_return;
    }
    pendingRequest_.reset();
    auto start = startHostSession(request.fromId, request.name, request.sessionId);
    co_await std::move(start);
}

QCoro::Task<> WebRtcSessionManager::rejectIncomingRequest(IncomingConnectionRequest request) {
    // A reject has to match the pending request in the same way as an accept.
    if (!sameRequest(pendingRequest_, request) || role_ != SessionRole::host ||
        phase_ != SessionPhase::waitingApproval || sessionId_ != request.sessionId ||
        peerId_ != request.fromId) {
        co_return;
    }
    pendingRequest_.reset();
    relay(QStringLiteral("session_rejected"),
          sessionRejectedPayload(QStringLiteral("Connection declined by host")));
    co_await endSession(false, false);
}

QCoro::Task<> WebRtcSessionManager::handleAuthResponse(SignalingEnvelope envelope) {
    // A response is used only while authenticating, only from the session's peer, and only while a
    // nonce is outstanding.
    if (role_ != SessionRole::host || phase_ != SessionPhase::authenticating ||
        !fromPeer(envelope) || !authNonce_) {
        co_return;
    }
    // The nonce is taken out before verifying, so a second response finds none and is ignored.
    const QString nonce = *std::exchange(authNonce_, std::nullopt);
    const QString proof = envelope.payload
                              ? QString::fromStdString(json_members::textOr(*envelope.payload, "proof", ""))
                              : QString();
    const QString peerId = *peerId_;
    const QString sessionId = *sessionId_;
    const bool valid = settings_.verifyAuthProof(peerId, settings_.deviceId(), nonce, proof, sessionId);
    if (valid) {
        lockout_.recordSuccess(peerId);
        QString label;
        // The label set at request time wins, then the response's name, then the formatted id.
        if (peerLabel_ && !peerLabel_->isEmpty()) label = *peerLabel_;
        else if (envelope.name && !envelope.name->isEmpty()) label = *envelope.name;
        else label = formatDeviceId(peerId);
        auto start = startHostSession(peerId, label, sessionId);
        co_await std::move(start);
        co_return;
    }
    // The failure is recorded before the lockout check, so this very failure can trigger the lock
    // that the reason reports.
    lockout_.recordFailure(peerId);
    QString reason = QStringLiteral("Invalid unattended password");
    if (const auto lock = lockout_.lockedFor(peerId)) {
        reason = QStringLiteral("Invalid unattended password. ") + AuthLockout::reasonFor(*lock);
    }
    relay(QStringLiteral("session_rejected"),
          sessionRejectedPayload(reason, QStringLiteral("invalid_password")));
    co_await endSession(false, false);
}

QCoro::Task<> WebRtcSessionManager::startHostSession(QString peerId, QString label,
                                                     QString sessionId) {
    std::weak_ptr<char> alive = alive_;
    const auto epoch = epoch_;
    // Host state is set and the view notified before any await, so the UI shows the preparation at
    // once.
    role_ = SessionRole::host;
    phase_ = SessionPhase::negotiating;
    sessionId_ = sessionId;
    peerId_ = peerId;
    peerLabel_ = label;
    // Control and file transfer start allowed in every host session.
    allowControl_ = true;
    allowFileTransfer_ = true;
    fileTransfer_.setEnabled(true);
    // The quality requested by the viewer, if any, overrides the current preset.
    if (requestedQuality_) quality_ = *requestedQuality_;
    hostCursorVisible_ = requestedShowCursor_;
    statusText_ = QStringLiteral("Preparing screen capture...");
    startHandshakeTimeout(QStringLiteral("Client did not finish connecting (timed out)."));
    notify();

    std::optional<QString> failure;
    bool stateFailure = false;
    try {
        // Each step is followed by an alive and epoch check. A session ended meanwhile stops here
        // silently, with no rejection sent.
        co_await createPeerConnection();
        if (alive.expired() || epoch_ != epoch) co_return;
        if (allowControl_) {
            co_await hostServices_.setCursorVisible(hostCursorVisible_);
            if (alive.expired() || epoch_ != epoch) co_return;
        }
        // Capture and tuning run through serialQueue_, so they never interleave with recapture
        // jobs.
        auto capture = serialQueue_.run<void>([this, epoch]() { return captureHostScreenImpl(0, epoch); });
        co_await std::move(capture);
        if (alive.expired() || epoch_ != epoch) co_return;
        auto tune = serialQueue_.run<void>(
            [this, epoch]() { return applyHostVideoQualityImpl(quality_, epoch); });
        co_await std::move(tune);
        if (alive.expired() || epoch_ != epoch) co_return;
        // session_accepted is relayed only after capture and tuning succeed.
        relay(QStringLiteral("session_accepted"),
              OrderedJson{{"platform", hostPlatformName().toStdString()}});
    } catch (const CaptureStateError& e) {
        stateFailure = true;
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = currentErrorText();
    }
    // Nothing is reported for a session that succeeded, or for one that was replaced or destroyed
    // meanwhile.
    if (!failure || alive.expired() || epoch_ != epoch) co_return;
    const QString text =
        stateFailure
            ? *failure
            : QStringLiteral("Host screen capture failed (check Screen Recording permission): %1")
                  .arg(*failure);
    relay(QStringLiteral("session_rejected"),
          sessionRejectedPayload(text, QStringLiteral("unsupported")));
    errorText_ = text;
    co_await endSession(true, false);
}

// Rebuilds the monitor list from the capture sources and clamps the index. For example, index 5
// with 2 sources selects 1; with no sources the index is 0 and no source id is given.
QCoro::Task<> WebRtcSessionManager::captureHostScreenImpl(int monitorIndex, std::uint64_t epoch) {
    std::weak_ptr<char> alive = alive_;
    if (epoch_ != epoch) co_return;
    auto sources = co_await capture_.getSources();
    if (alive.expired() || epoch_ != epoch) co_return;
    captureSources_ = std::move(sources);

    remoteMonitors_.clear();
    for (std::size_t i = 0; i < captureSources_.size(); ++i) {
        const auto& source = captureSources_[i];
        RemoteMonitorInfo info;
        info.index = int(i);
        info.id = source.id.toStdString();
        // An unnamed source is called "Monitor" with its 1-based index, e.g. "Monitor 1" for index
        // 0.
        info.name = source.name.isEmpty() ? QStringLiteral("Monitor %1").arg(i + 1).toStdString()
                                          : source.name.toStdString();
        remoteMonitors_.push_back(std::move(info));
    }
    activeMonitor_ = captureSources_.empty()
                         ? 0
                         : std::clamp(monitorIndex, 0, int(captureSources_.size()) - 1);
    std::optional<QString> sourceId;
    if (!captureSources_.empty()) sourceId = captureSources_[std::size_t(activeMonitor_)].id;

    const auto cursor = hostCursorVisible_ ? webrtc::CursorMode::Always : webrtc::CursorMode::Never;
    const int rate = qualityPresetInfo(quality_).frameRate;
    webrtc::StreamPtr stream;
    std::exception_ptr lastError;
    // The sets are tried in order, and only the last error is kept.
    for (const auto& constraints : constraintSets(sourceId, cursor, rate)) {
        try {
            auto attempt = capture_.getDisplayMedia(constraints);
            stream = co_await std::move(attempt);
        } catch (...) {
            lastError = std::current_exception();
        }
        if (alive.expired()) co_return;
        if (stream) break;
    }
    // With no stream, the last error is rethrown. If no attempt threw, a CaptureStateError
    // explains the failure.
    if (!stream) {
        if (lastError) std::rethrow_exception(lastError);
        throw CaptureStateError("No display capture source available");
    }
    // A stream obtained for an older session, or after the peer connection is gone, has its tracks
    // stopped so the capture does not keep running.
    if (epoch_ != epoch || !peerConnection_) {
        for (const auto& track : stream->getTracks()) track->stop();
        co_return;
    }
    captureFrameRate_ = rate;
    capturedCursorVisible_ = cursor == webrtc::CursorMode::Always;
    // The previous stream stays alive until the senders are switched, then its tracks are stopped.
    auto previous = std::exchange(hostStream_, stream);
    auto pc = peerConnection_;
    const auto videoTracks = stream->getVideoTracks();
    const auto audioTracks = stream->getAudioTracks();
    const webrtc::TrackPtr video = videoTracks.empty() ? nullptr : videoTracks.front();
    const webrtc::TrackPtr audio = audioTracks.empty() ? nullptr : audioTracks.front();
    // Existing senders switch tracks, possibly to null. New senders are added only before the
    // remote description is applied.
    if (videoSender_) {
        auto replace = videoSender_->replaceTrack(video);
        co_await std::move(replace);
        if (alive.expired()) co_return;
    } else if (video && !remoteDescriptionSet_) {
        videoSender_ = pc->addTrack(video, stream);
    }
    if (audioSender_) {
        auto replace = audioSender_->replaceTrack(audio);
        co_await std::move(replace);
        if (alive.expired()) co_return;
    } else if (audio && !remoteDescriptionSet_) {
        audioSender_ = pc->addTrack(audio, stream);
    }
    if (previous) {
        for (const auto& track : previous->getTracks()) track->stop();
    }
    // The viewer is told about the new monitor list and active index.
    sendMonitorListToClient();
    notify();
}

// Fire-and-forget with the current epoch.
void WebRtcSessionManager::recaptureHost(int monitorIndex) {
    detach(recaptureHostNow(monitorIndex, epoch_), "recapture");
}

// Capture and quality run as one queued job, so nothing else on serialQueue_ runs between them.
QCoro::Task<> WebRtcSessionManager::recaptureHostNow(int monitorIndex, std::uint64_t epoch) {
    auto job = [this, monitorIndex, epoch]() -> QCoro::Task<> {
        co_await captureHostScreenImpl(monitorIndex, epoch);
        co_await applyHostVideoQualityImpl(quality_, epoch);
    };
    auto run = serialQueue_.run<void>(job);
    co_await std::move(run);
}

QCoro::Task<> WebRtcSessionManager::handleHostOffer(SignalingEnvelope envelope) {
    // Offers without a payload, a peer connection, or text sdp and type members are ignored.
    if (!envelope.payload || !peerConnection_) co_return;
    const auto sdp = json_members::textIfText(*envelope.payload, "sdp");
    const auto type = json_members::textIfText(*envelope.payload, "type");
    if (!sdp || !type) co_return;
    std::weak_ptr<char> alive = alive_;
    const auto epoch = epoch_;
    std::optional<QString> failure;
    try {
        const auto sdpType = webrtc::sdpTypeFromString(QString::fromStdString(*type));
        if (!sdpType) throw std::runtime_error("unknown description type");
        auto pc = peerConnection_;
        const webrtc::SessionDescription remote{
            *sdpType, QString::fromStdString(enhanceSdpForRemoteDesktop(*sdp, quality_))};
        auto apply = pc->setRemoteDescription(remote);
        co_await std::move(apply);
        if (alive.expired() || epoch_ != epoch) co_return;
        // From here on, captureHostScreenImpl no longer adds new senders.
        remoteDescriptionSet_ = true;
        co_await flushPendingCandidates();
        if (alive.expired() || epoch_ != epoch) co_return;
        const auto answer = co_await pc->createAnswer();
        if (alive.expired() || epoch_ != epoch) co_return;
        const QString answerSdp = co_await setLocalDescriptionEnhanced(answer, quality_);
        if (alive.expired() || epoch_ != epoch) co_return;
        auto tune = serialQueue_.run<void>(
            [this, epoch]() { return applyHostVideoQualityImpl(quality_, epoch); });
        co_await std::move(tune);
        if (alive.expired() || epoch_ != epoch) co_return;
        relay(QStringLiteral("webrtc_answer"),
              webrtcAnswerPayload(answerSdp, webrtc::toString(answer.type)));
    } catch (...) {
        // Errors from a session that has since ended or been replaced are ignored.
        if (alive.expired() || epoch_ != epoch) co_return;
        failure = currentErrorText();
    }
    if (!failure) co_return;
    errorText_ = QStringLiteral("Failed to answer WebRTC offer: %1").arg(*failure);
    // A failed answer ends the session with the error text set.
    co_await endSession(true, true);
}

void WebRtcSessionManager::sendMonitorListToClient() {
    // Only a host sends the monitor list.
    if (role_ != SessionRole::host) return;
    sendControlMessage(
        QString::fromStdString(InputProtocol::encodeMonitorList(remoteMonitors_, activeMonitor_)));
}

void WebRtcSessionManager::sendHostPermissions() {
    if (role_ != SessionRole::host) return;
    // The permissions message carries control, file transfer and the host platform.
    OrderedJson message{{"t", "hp"},
                        {"ctl", allowControl_},
                        {"ft", allowFileTransfer_},
                        {"plat", hostPlatformName().toStdString()}};
    sendControlMessage(QString::fromStdString(message.dump()));
}

void WebRtcSessionManager::setHostAllowControl(bool value) {
    // Setting the current value does nothing, so no message is sent.
    if (value == allowControl_) return;
    allowControl_ = value;
    // Withdrawing control drops a pending move, the input queue and queued display changes,
    // releases held input and shows the cursor. It recaptures when the viewer asked for a hidden
    // cursor.
    if (!value) {
        queuedHostMove_.reset();
        stopHostInputQueue();
        // A display change the viewer asked for and that has not run yet
        // needs control; it is dropped with it.
        resolutionRequests_.clear();
        (void)ignoringErrors(hostServices_.releaseAll());
        (void)ignoringErrors(hostServices_.setCursorVisible(true));
        if (!hostCursorVisible_ && peerConnection_) recaptureHost(activeMonitor_);
    } else if (role_ == SessionRole::host && phase_ != SessionPhase::idle) {
        std::weak_ptr<char> alive = alive_;
        auto restore = [](WebRtcSessionManager* self, std::weak_ptr<char> alive) -> QCoro::Task<> {
            try {
                co_await self->hostServices_.setCursorVisible(self->hostCursorVisible_);
            } catch (...) {
            }
            // The manager may have been destroyed while the cursor call ran.
            if (alive.expired()) co_return;
            if (!self->hostCursorVisible_ && self->role_ == SessionRole::host && self->peerConnection_) {
                self->recaptureHost(self->activeMonitor_);
            }
        };
        (void)restore(this, alive);
    }
    // Either change is announced to the viewer and the view.
    sendHostPermissions();
    notify();
}

void WebRtcSessionManager::setHostAllowFileTransfer(bool value) {
    if (value == allowFileTransfer_) return;
    allowFileTransfer_ = value;
    // The file transfer service follows the permission before the viewer is told.
    fileTransfer_.setEnabled(value);
    sendHostPermissions();
    notify();
}

}  // namespace pellory
