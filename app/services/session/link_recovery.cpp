// Keeping a connected session through network failures: ICE restarts from
// the client, a fresh session with the remembered password when restarts do
// not help, the host's two-minute wait, and probing after a resume.
#include "core/app_settings.h"
#include "services/session/session_log.h"
#include "services/session/webrtc_session_manager.h"
#include "services/signaling/signaling_service.h"

namespace pellory {

namespace {
// Resume notifications that arrive within 250 ms of the last handled one are ignored by
// onAppResumed.
constexpr auto kResumeDebounce = std::chrono::microseconds(250'000);
}  // namespace

// Retry state and all three timers are reset on every call. The status text, cursor restore and
// notify happen only when the link goes from down to up during a connected session.
void WebRtcSessionManager::onLinkUp() {
    const bool wasDown = !linkUp_;
    linkUp_ = true;
    waitingForSignaling_ = false;
    iceRestartAttempts_ = 0;
    linkRetryTimer_.cancel();
    hostLinkLossTimer_.cancel();
    resumeProbeTimer_.cancel();
    if (!wasDown || phase_ != SessionPhase::connected) return;
    statusText_ = QStringLiteral("Connected (DTLS-SRTP Encrypted)");
    // A host that allows control applies its remembered cursor visibility again, and errors from
    // this are ignored.
    if (role_ == SessionRole::host && allowControl_) {
        (void)ignoringErrors(hostServices_.setCursorVisible(hostCursorVisible_));
    }
    notify();
}

// In a connected session, a client retries, and a host waits. Outside that phase, a failure ends
// any session that is not idle.
void WebRtcSessionManager::onLinkDown(bool failed) {
    linkUp_ = false;
    if (phase_ == SessionPhase::connected) {
        statusText_ = QStringLiteral("Connection interrupted, reconnecting...");
        notify();
        // The epoch is captured so the timer callbacks and the restart can drop themselves if a
        // newer session has begun by the time they run.
        const auto epoch = epoch_;
        if (role_ == SessionRole::client) {
            if (failed) {
                linkRetryTimer_.cancel();
                attemptIceRestart(epoch);
            } else if (!linkRetryTimer_.active()) {
                // When the link is down but has not failed, the client waits kLinkRetryFirst
                // first, and a retry that is already pending is kept rather than restarted.
                startLinkRetryTimer(kLinkRetryFirst);
            }
        } else if (role_ == SessionRole::host) {
            // Held keys and buttons are released so that none stays pressed on the host while the
            // client cannot send the matching releases.
            releaseAllInput();
            if (!hostLinkLossTimer_.active()) {
                hostLinkLossTimer_ = clock_.singleShot(kHostLinkLossLimit, [this, epoch] {
                    if (epoch_ != epoch || linkUp_) return;
                    errorText_ = QStringLiteral("Connection to the client was lost.");
                    detach(endSession(true, true), "session end");
                });
            }
        }
        return;
    }
    if (failed && phase_ != SessionPhase::idle) {
        errorText_ = QStringLiteral("WebRTC P2P connection failed (network/firewall blocked).");
        detach(endSession(true, true), "session end");
    }
}

// The new timer replaces any pending one, and its callback does nothing if the session changed or
// the link came back.
void WebRtcSessionManager::startLinkRetryTimer(Millis delay) {
    const auto epoch = epoch_;
    linkRetryTimer_ = clock_.singleShot(delay, [this, epoch] {
        if (epoch_ != epoch || linkUp_) return;
        attemptIceRestart(epoch);
    });
}

void WebRtcSessionManager::attemptIceRestart(std::uint64_t epoch) {
    detach(attemptIceRestartImpl(epoch), "ICE restart");
}

QCoro::Task<> WebRtcSessionManager::attemptIceRestartImpl(std::uint64_t epoch) {
    if (epoch_ != epoch || linkUp_ || role_ != SessionRole::client || !peerConnection_) co_return;
    std::weak_ptr<char> alive = alive_;
    // Without signaling the offer cannot be relayed. The flag makes onSignalingStateChanged run
    // the restart again once signaling reconnects.
    if (!signaling_.isConnected()) {
        waitingForSignaling_ = true;
        statusText_ = QStringLiteral("Waiting for network to restore session...");
        notify();
        signaling_.onAppResumed();
        co_return;
    }
    waitingForSignaling_ = false;
    // Once more than one restart has been counted, a fresh session with the remembered password is
    // tried first, within kMaxSeamlessReconnects. If it does not start, the code falls through to
    // another ICE restart.
    if (iceRestartAttempts_ > 1 && reconnectArmed_ && reconnectPassword_ &&
        !reconnectPassword_->isEmpty() && seamlessReconnects_ < kMaxSeamlessReconnects) {
        statusText_ = QStringLiteral("Restoring remote desktop session...");
        notify();
        const bool started = co_await trySeamlessSessionReconnect();
        if (alive.expired() || started || epoch_ != epoch) co_return;
    }
    if (iceRestartAttempts_ < kMaxIceRestarts) {
        const int attempt = ++iceRestartAttempts_;
        // Example: with two attempts already counted, the text reads "attempt 3 of" followed by
        // kMaxIceRestarts.
        statusText_ = QStringLiteral("Reconnecting (attempt %1 of %2)...").arg(attempt).arg(kMaxIceRestarts);
        notify();
        // The connection is held locally so that a replacement made during the awaits is detected
        // and that stale offer is not relayed.
        auto pc = peerConnection_;
        try {
            webrtc::OfferOptions restart;
            restart.iceRestart = true;
            auto create = pc->createOffer(restart);
            const auto offer = co_await std::move(create);
            if (alive.expired() || epoch_ != epoch || peerConnection_ != pc) co_return;
            const QString sdp = co_await setLocalDescriptionEnhanced(offer, quality_);
            if (alive.expired() || epoch_ != epoch || peerConnection_ != pc) co_return;
            relay(QStringLiteral("webrtc_offer"),
                  webrtcOfferPayload(sdp, webrtc::toString(offer.type), true));
        } catch (...) {
            if (alive.expired()) co_return;
            logSessionFailure(QStringLiteral("ICE restart"), currentErrorText());
        }
        if (alive.expired() || epoch_ != epoch) co_return;
        // Each attempt arms the next one after kLinkRetryNext, whether or not the offer went out;
        // onLinkUp cancels that timer.
        startLinkRetryTimer(kLinkRetryNext);
        co_return;
    }
    // When all ICE restarts are used, a fresh session is the last option, and if it does not start
    // the session ends with an error.
    const bool started = co_await trySeamlessSessionReconnect();
    if (alive.expired() || started || epoch_ != epoch) co_return;
    errorText_ = QStringLiteral("Connection lost and could not be restored.");
    co_await endSession(true, true);
}

// The attempt is counted before signaling is awaited, so a failed ensureConnected still uses up
// one of kMaxSeamlessReconnects. The result is true once connectToDesk has returned, whatever that
// call achieved.
QCoro::Task<bool> WebRtcSessionManager::trySeamlessSessionReconnect() {
    if (!reconnectArmed_ || !reconnectPeerId_ || !reconnectPassword_ ||
        reconnectPassword_->isEmpty() || seamlessReconnects_ >= kMaxSeamlessReconnects) {
        co_return false;
    }
    std::weak_ptr<char> alive = alive_;
    ++seamlessReconnects_;
    const bool up = co_await signaling_.ensureConnected();
    if (alive.expired() || !up) co_return false;
    auto reconnect = connectToDesk(reconnectPeerLabel_, *reconnectPeerId_, reconnectPassword_, true);
    co_await std::move(reconnect);
    co_return true;
}

void WebRtcSessionManager::onSignalingStateChanged() {
    if (signaling_.state() != SignalingState::connected || !waitingForSignaling_ ||
        role_ != SessionRole::client || phase_ != SessionPhase::connected || linkUp_) {
        return;
    }
    waitingForSignaling_ = false;
    linkRetryTimer_.cancel();
    attemptIceRestart(epoch_);
}

// The remembered reconnect id and label take precedence over the current ones. The password comes
// from memory, or else from the saved desk, and the seamless count starts over.
QCoro::Task<> WebRtcSessionManager::forceReconnectCurrentSession() {
    if (role_ != SessionRole::client) co_return;
    std::weak_ptr<char> alive = alive_;
    signaling_.reconnectNow();
    const bool up = co_await signaling_.ensureConnected();
    if (alive.expired() || !up) co_return;
    const std::optional<QString> id = reconnectPeerId_ ? reconnectPeerId_ : peerId_;
    if (!id || id->isEmpty()) co_return;
    std::optional<QString> password = reconnectPassword_;
    if (!password) {
        if (auto desk = settings_.findSavedDesk(*id)) password = desk->savedPassword;
    }
    const std::optional<QString> label = reconnectPeerLabel_ ? reconnectPeerLabel_ : peerLabel_;
    seamlessReconnects_ = 0;
    auto reconnect = connectToDesk(label, *id, password, true);
    co_await std::move(reconnect);
}

void WebRtcSessionManager::onAppResumed() {
    const auto now = clock_.now();
    // A default WallTime means no resume has been handled yet, so the first resume is never
    // debounced.
    if (lastResumeAt_ != WallTime{} && now - lastResumeAt_ < kResumeDebounce) return;
    lastResumeAt_ = now;
    signaling_.onAppResumed();
    if (role_ == SessionRole::client && phase_ != SessionPhase::idle) audioPlayer_.unlockPlayback();
    if (role_ != SessionRole::client || phase_ != SessionPhase::connected) return;
    iceRestartAttempts_ = 0;
    const auto epoch = epoch_;
    // If the link looks up, it is probed instead of torn down: a ping is sent, and if after
    // kResumeProbe neither the pong count nor the received bytes changed, or the link dropped, the
    // session restarts.
    if (linkUp_ && controlChannel_ &&
        controlChannel_->readyState() == webrtc::DataChannelState::Open) {
        const int pongs = pongCount_;
        const auto bytes = statsBytesReceived_;
        sendControlMessage(QString::fromLatin1(InputProtocol::kPing.data(),
                                               qsizetype(InputProtocol::kPing.size())));
        resumeProbeTimer_ = clock_.singleShot(kResumeProbe, [this, epoch, pongs, bytes] {
            if (epoch_ != epoch || role_ != SessionRole::client ||
                phase_ != SessionPhase::connected) {
                return;
            }
            if (linkUp_ && (pongCount_ != pongs || statsBytesReceived_ != bytes)) return;
            onLinkDown(false);
            // onLinkDown(false) may have armed the slow retry timer, so it is cancelled and the
            // restart is run at once.
            linkRetryTimer_.cancel();
            attemptIceRestart(epoch);
        });
        return;
    }
    // If the link is down or the control channel is not open, there is nothing to probe, and the
    // session restarts at once.
    if (linkUp_) onLinkDown(false);
    linkRetryTimer_.cancel();
    attemptIceRestart(epoch);
}

}  // namespace pellory
