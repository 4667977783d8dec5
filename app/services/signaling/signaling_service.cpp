/*
 * Keeps one signaling connection at a time for the desk. connect() checks the settings, opens a
 * channel through the connector, sends the registration and starts the ping, presence and
 * dead-socket timers. Frames from the current channel refresh the liveness clock and are
 * dispatched: "registered", "replaced" and "id_owned" errors are handled here, "pong" is
 * swallowed, and everything else goes out through messages(). Every channel handler first compares
 * the channel with channel_, so events from a dropped channel are ignored. Disconnections schedule
 * a jittered back-off reconnect unless the desk was replaced. Coroutines and timer callbacks that
 * may outlive the service stop once alive_ has expired.
 */
#include "services/signaling/signaling_service.h"

#include <QDebug>
#include <QLoggingCategory>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <random>

#include "core/app_settings.h"
#include "core/background.h"
#include "core/identity.h"
#include "core/server_config.h"
#include "services/signaling/ws_connector_io.h"

namespace pellory {

Q_LOGGING_CATEGORY(lcSignaling, "pellory.signaling")

namespace {

// The engine sits in a shared_ptr, so copies of the returned function draw from one sequence. Each
// call yields a value in [0, 1), which reconnectDelay turns into jitter.
std::function<double()> defaultRandom() {
    auto engine = std::make_shared<std::mt19937>(std::random_device{}());
    return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

// The coroutine owns its shared_ptr, so the channel stays alive until close() has finished, even
// after the service has let go of it.
QCoro::Task<> closeChannel(std::shared_ptr<SignalingChannel> channel) { co_await channel->close(); }

}  // namespace

QString signalingStateName(SignalingState state) {
    switch (state) {
        case SignalingState::disconnected:
            return QStringLiteral("disconnected");
        case SignalingState::connecting:
            return QStringLiteral("connecting");
        case SignalingState::connected:
            return QStringLiteral("connected");
        case SignalingState::replaced:
            return QStringLiteral("replaced");
    }
    // Reached only for a value outside the enumerators, which yields an empty name.
    return {};
}

SignalingService::SignalingService(AppSettings& settings, Clock& clock,
                                   SignalingConnector connector, QObject* parent)
    : QObject(parent),
      settings_(settings),
      clock_(clock),
      connector_(std::move(connector)),
      random_(defaultRandom()),
      lastSeen_(clock.now()) {
    if (!connector_) {
        // The default connector is used only when none was injected. It captures the clock by
        // reference.
        connector_ = [&clock](const QUrl& uri) { return connectSignalingSocket(uri, clock); };
    }
}

SignalingService::~SignalingService() {
    // Expiring alive_ first makes every suspended coroutine and pending waiter callback of this
    // service return without touching it once resumed.
    alive_.reset();
    dropConnection();
}

Millis SignalingService::reconnectDelay(int attempt, double r) {
    // The base doubles per attempt and is capped at 30 s, and r in [0, 1) scales it by 0.5 to 1.5.
    // For example, attempt 1 with r = 0.25 gives base 4 and 4 * 1000 * 0.75 = 3000 ms. Attempt 4
    // gives 32, which is clamped to 30, so the delay falls between 15 s and 45 s.
    attempt = std::clamp(attempt, 0, kMaxReconnectAttempt);
    const int base = std::clamp(2 << attempt, 2, 30);
    return Millis(std::llround(base * 1000.0 * (r + 0.5)));
}

void SignalingService::setState(SignalingState state) {
    state_ = state;
    emit changed();
}

void SignalingService::connect() {
    // An explicit connect leaves the replaced state, which otherwise blocks every automatic
    // reconnect.
    replacedFlag_ = false;
    reconnectTimer_.cancel();
    // Any previous channel and its timers go first, so at most one channel is ever live.
    dropConnection();

    const QString url = settings_.signalingUrl().trimmed();
    if (url.isEmpty()) {
        setState(SignalingState::disconnected);
        return;
    }
    if (!settings_.allowUnencryptedSignaling() &&
        signalingTransport(url) == SignalingTransport::unencryptedRemote) {
        // The device secret and every sign-in would cross the network in the
        // clear: only the user's explicit setting allows that.
        qCWarning(lcSignaling) << "not connecting: unencrypted signaling to another computer is "
                                  "not allowed";
        notice_ = QStringLiteral(
            "Pellory did not connect: the signaling server address starts with ws://, which is "
            "not encrypted. Use a wss:// address, or allow unencrypted signaling in the "
            "settings.");
        setState(SignalingState::disconnected);
        return;
    }
    if (!settings_.hasDeviceSecret()) {
        // Registering without the desk's own secret would lose its ID to a
        // new identity: read the secret again first.
        if (!readingDeviceSecret_) {
            readingDeviceSecret_ = true;
            runInBackground(QStringLiteral("device secret read"), readDeviceSecretAndConnect());
        }
        return;
    }
    // Recorded so that onAppResumed can tell a fresh connection attempt from one that has stalled.
    connectingSince_ = clock_.now();
    setState(SignalingState::connecting);
    // A listener of changed() may have started another connection meanwhile.
    if (channel_ || state_ != SignalingState::connecting) return;

    std::shared_ptr<SignalingChannel> channel;
    // A throwing connector is handled like one that returned no channel: both lead to a back-off
    // retry.
    try {
        channel = connector_(QUrl(url));
    } catch (const std::exception& e) {
        qCWarning(lcSignaling) << "creating the signaling channel failed:" << e.what();
    }
    if (!channel) {
        handleDisconnection();
        return;
    }
    channel_ = channel;
    lastSeen_ = clock_.now();
    // Handlers and timers capture this raw pointer and compare it with channel_. This is how
    // callbacks for a channel that has since been replaced become no-ops.
    SignalingChannel* raw = channel.get();
    subscribe(raw);

    // Only "registered" cancels this timer. If the server never answers within
    // kRegistrationTimeout, the attempt counts as a disconnection.
    registrationTimer_ = clock_.singleShot(kRegistrationTimeout, [this, raw] {
        if (channel_.get() == raw && state_ == SignalingState::connecting) {
            qCInfo(lcSignaling) << "no registration within" << kRegistrationTimeout.count() << "ms";
            handleDisconnection();
        }
    });
    sendRegistration();
    // A throwing add() inside sendRaw has already run handleDisconnection. The periodic timers
    // must then not be started for the dead channel.
    if (channel_.get() != raw) return;  // the channel refused the message

    // Pings keep the server answering, and each answer refreshes lastSeen_ for the dead-socket
    // check.
    pingTimer_ = clock_.periodic(kPingInterval, [this] {
        if (state_ == SignalingState::connecting || state_ == SignalingState::connected) {
            sendRaw(buildPingMessage());
        }
    });
    presenceTimer_ = clock_.periodic(kPresenceInterval, [this] { queryPresence(); });
    deadSocketTimer_ = clock_.periodic(kDeadCheckInterval, [this] { checkDeadSocket(); });
}

void SignalingService::reconnectNow() {
    reconnectAttempts_ = 0;
    connect();
}

void SignalingService::subscribe(SignalingChannel* channel) {
    QObject::connect(channel, &SignalingChannel::textReceived, this,
                     [this, channel](const QString& text) { onFrame(channel, &text); });
    QObject::connect(channel, &SignalingChannel::binaryReceived, this,
                     [this, channel](const QByteArray&) { onFrame(channel, nullptr); });
    QObject::connect(channel, &SignalingChannel::errorOccurred, this,
                     [this, channel](const QString& error) {
                         if (channel_.get() != channel) return;
                         qCInfo(lcSignaling) << "signaling connection failed:" << error;
                         onChannelEnded(channel);
                     });
    QObject::connect(channel, &SignalingChannel::finished, this,
                     [this, channel] { onChannelEnded(channel); });
}

void SignalingService::onChannelEnded(SignalingChannel* channel) {
    if (channel_.get() != channel) return;
    handleDisconnection();
}

void SignalingService::onFrame(SignalingChannel* channel, const QString* text) {
    if (channel_.get() != channel) return;
    // Every frame is a sign of life, even one that is then ignored.
    lastSeen_ = clock_.now();
    ++framesReceived_;
    // Any frame answers a pending resume probe, so that probe must not force a reconnect.
    resumeProbeTimer_.cancel();
    if (!text) return;
    auto envelope = parseSignalingFrame(*text);
    // Frames that are too large, too deep or not a JSON object are dropped silently.
    if (!envelope) return;
    dispatch(*envelope);
}

void SignalingService::dispatch(const SignalingEnvelope& envelope) {
    const QString& type = envelope.type;
    if (type == QLatin1String("registered")) {
        onRegistered(envelope);
        return;
    }
    if (type == QLatin1String("replaced")) {
        onReplaced();
        return;
    }
    if (type == QLatin1String("error") && envelope.error == QStringLiteral("id_owned")) {
        onIdOwned();
        return;
    }
    if (type == QLatin1String("pong")) return;
    // Presence results update the saved desks and are still re-emitted below, so listeners also
    // see them.
    if (type == QLatin1String("presence_result") && envelope.statuses) {
        settings_.applyPresence(*envelope.statuses);
    }
    emit messages(envelope);
}

void SignalingService::onRegistered(const SignalingEnvelope& envelope) {
    // The success path is the only place where reconnectAttempts_ and idOwnedCount_ return to
    // zero.
    registrationTimer_.cancel();
    connectingSince_.reset();
    reconnectAttempts_ = 0;
    idOwnedCount_ = 0;
    iceServers_ = envelope.iceServers.value_or(std::vector<IceServerEntry>{});
    // The state is set directly rather than through setState, so changed() fires only after the
    // waiters have run. Waiters resume synchronously and may destroy the service, hence the alive
    // check before touching members again.
    state_ = SignalingState::connected;
    auto alive = std::weak_ptr<char>(alive_);
    completeWaiters(true);
    if (alive.expired()) return;
    emit changed();
    queryPresence();
    emit messages(envelope);
}

void SignalingService::onReplaced() {
    qCInfo(lcSignaling) << "this desk registered from another connection; staying offline";
    // replacedFlag_ blocks handleDisconnection and onAppResumed from reconnecting until connect()
    // is called explicitly.
    replacedFlag_ = true;
    reconnectTimer_.cancel();
    dropConnection();
    state_ = SignalingState::replaced;
    auto alive = std::weak_ptr<char>(alive_);
    // Pending ensureConnected calls get false, because no connection is coming.
    completeWaiters(false);
    if (alive.expired()) return;
    emit changed();
}

void SignalingService::onIdOwned() {
    ++idOwnedCount_;
    dropConnection();
    // Below kIdOwnedLimit the desk takes a new identity and reconnects. At the limit it stays
    // disconnected with no reconnect timer.
    if (idOwnedCount_ < kIdOwnedLimit) {
        runInBackground(QStringLiteral("signaling identity renewal"),
                        regenerateIdentityAndReconnect());
        return;
    }
    qCWarning(lcSignaling) << "desk ID reported as owned" << idOwnedCount_
                           << "times in a row; not reconnecting";
    setState(SignalingState::disconnected);
}

QCoro::Task<> SignalingService::regenerateIdentityAndReconnect() {
    std::weak_ptr<char> alive = alive_;
    // Read before regeneration so that the notice can show both the old ID and the new one.
    const QString oldId = settings_.formattedDeviceId();
    bool renewed = true;
    try {
        co_await settings_.regenerateIdentity();
    } catch (const std::exception& e) {
        renewed = false;
        qWarning().noquote() << QStringLiteral("Pellory: identity regeneration failed: %1")
                                    .arg(QString::fromUtf8(e.what()));
    }
    if (alive.expired()) co_return;
    if (!renewed) {
        // Without a new identity an immediate retry would only be refused
        // again: fall back to the ordinary back-off.
        handleDisconnection();
        co_return;
    }
    notice_ = QStringLiteral(
                  "Your Pellory ID %1 is registered to another device, so this device got a new "
                  "ID: %2.")
                  .arg(oldId, settings_.formattedDeviceId());
    connect();
}

QCoro::Task<> SignalingService::readDeviceSecretAndConnect() {
    std::weak_ptr<char> alive = alive_;
    bool found = false;
    try {
        auto retry = settings_.retryDeviceSecret();
        found = co_await std::move(retry);
    } catch (const std::exception& e) {
        qCWarning(lcSignaling) << "reading the device secret failed:" << e.what();
    }
    if (alive.expired()) co_return;
    // Cleared only while the service is alive. connect() checks this flag to avoid starting a
    // second read.
    readingDeviceSecret_ = false;
    if (found) {
        connect();
        co_return;
    }
    qCInfo(lcSignaling) << "device secret still unreadable; staying offline for now";
    // A secret that is still unreadable takes the back-off path, so connect() retries the read
    // later.
    handleDisconnection();
}

void SignalingService::handleDisconnection() {
    dropConnection();
    // A replaced desk stays offline and gets no reconnect timer.
    if (replacedFlag_) return;
    setState(SignalingState::disconnected);
    // A listener of changed() may already have connected again.
    if (channel_) return;
    reconnectTimer_.cancel();
    const Millis delay = reconnectDelay(reconnectAttempts_, random_());
    // The counter stops at kMaxReconnectAttempt, which keeps every later delay in the top back-off
    // band.
    reconnectAttempts_ = std::min(reconnectAttempts_ + 1, kMaxReconnectAttempt);
    qCDebug(lcSignaling) << "reconnecting in" << delay.count() << "ms";
    reconnectTimer_ = clock_.singleShot(delay, [this] { connect(); });
}

void SignalingService::dropConnection() {
    registrationTimer_.cancel();
    resumeProbeTimer_.cancel();
    connectingSince_.reset();
    pingTimer_.cancel();
    presenceTimer_.cancel();
    deadSocketTimer_.cancel();
    if (auto channel = std::exchange(channel_, nullptr)) {
        // Disconnecting first keeps the close from emitting finished() or errorOccurred() into
        // this service's handlers.
        QObject::disconnect(channel.get(), nullptr, this, nullptr);
        runInBackground(QStringLiteral("signaling close"), closeChannel(std::move(channel)));
    }
}

void SignalingService::completeWaiters(bool value) {
    // The list is swapped out before completing, so waiters that resume and call ensureConnected
    // again land in a fresh list rather than the one being walked.
    auto waiting = std::exchange(waiters_, {});
    for (auto& waiter : waiting) waiter->complete(value);
}

void SignalingService::sendRaw(const OrderedJson& message) {
    if (!channel_) return;
    SignalingChannel* raw = channel_.get();
    try {
        raw->add(toWireText(message));
    } catch (const std::exception& e) {
        // If a listener already switched channels during add(), the failure belongs to a channel
        // that is no longer current, and it is ignored.
        if (channel_.get() != raw) return;
        qCInfo(lcSignaling) << "signaling send failed:" << e.what();
        handleDisconnection();
    }
}

void SignalingService::sendRelay(const QString& sessionId, const QString& targetId,
                                 const QString& type, const std::optional<OrderedJson>& payload) {
    // The target ID is normalized here and again inside buildRelayMessage. Whitespace removal
    // gives the same result when it runs twice.
    sendRaw(buildRelayMessage(type, normalizeDeviceId(targetId), sessionId, payload));
}

void SignalingService::sendRegistration() {
    sendRaw(buildRegisterMessage(normalizeDeviceId(settings_.deviceId()), settings_.deviceName(),
                                 settings_.unattendedEnabled(), settings_.deviceSecret()));
}

void SignalingService::queryPresence() {
    // Only a registered connection is queried, so presence queries never go out while connecting.
    if (state_ != SignalingState::connected) return;
    const auto& desks = settings_.savedDesks();
    if (desks.empty()) return;
    QStringList batch;
    for (const auto& desk : desks) {
        batch.push_back(desk.deviceId);
        // The saved desks go out in chunks of kMaxPresenceBatch. For example, with a limit of 50,
        // 120 desks produce queries of 50, 50 and 20.
        if (batch.size() == kMaxPresenceBatch) {
            sendRaw(buildPresenceQueryMessage(batch));
            batch.clear();
        }
    }
    if (!batch.isEmpty()) sendRaw(buildPresenceQueryMessage(batch));
}

void SignalingService::checkDeadSocket() {
    // Runs every kDeadCheckInterval. A silent channel, even one still connecting, is dropped once
    // more than kDeadAfter has passed since its last frame.
    if (channel_ && clock_.now() - lastSeen_ > kDeadAfter) {
        qCInfo(lcSignaling) << "no frame for more than" << kDeadAfter.count() << "ms";
        handleDisconnection();
    }
}

void SignalingService::onAppResumed() {
    if (replacedFlag_) return;
    // A resume starts a new back-off sequence, so any reconnect after it begins with the short
    // delays.
    reconnectAttempts_ = 0;
    const WallTime now = clock_.now();
    if (channel_ && state_ == SignalingState::connecting) {
        // An attempt younger than kResumeGrace is left to finish. An older one is restarted.
        if (connectingSince_ && now - *connectingSince_ <= kResumeGrace) return;
        connect();
        return;
    }
    if (channel_ && state_ == SignalingState::connected) {
        // A connection that looks recent is probed instead of replaced. A ping and a presence
        // query go out, and if the frame counter has not moved after kResumeProbe, the service
        // reconnects.
        if (now - lastSeen_ <= kDeadAfter) {
            SignalingChannel* probed = channel_.get();
            const qint64 framesBefore = framesReceived_;
            sendRaw(buildPingMessage());
            queryPresence();
            // Sending can fail and switch channels. In that case there is nothing left to probe.
            if (channel_.get() != probed) return;
            resumeProbeTimer_ = clock_.singleShot(kResumeProbe, [this, probed, framesBefore] {
                if (channel_.get() == probed && framesReceived_ == framesBefore) {
                    qCInfo(lcSignaling) << "no answer to the resume probe";
                    reconnectNow();
                }
            });
            return;
        }
        connect();
        return;
    }
    connect();
}

QCoro::Task<bool> SignalingService::ensureConnected() {
    if (state_ == SignalingState::connected) co_return true;
    if (state_ == SignalingState::replaced) co_return false;
    // Starts a connection when none is in progress. If it can finish synchronously, the next check
    // returns without waiting.
    if (state_ == SignalingState::disconnected || !channel_) reconnectNow();
    if (state_ == SignalingState::connected) co_return true;

    // The waiter is shared between waiters_ and the timeout callback, which holds it only weakly.
    // Whichever of registration, replacement or timeout comes first settles it, and Completion
    // ignores any later result.
    auto waiter = std::make_shared<Completion<bool>>();
    waiters_.push_back(waiter);
    std::weak_ptr<char> alive = alive_;
    std::weak_ptr<Completion<bool>> weakWaiter = waiter;
    auto timer = clock_.singleShot(kEnsureConnectedTimeout, [this, alive, weakWaiter] {
        auto open = weakWaiter.lock();
        if (!open || open->isCompleted() || alive.expired()) return;
        // The waiter is removed before it is completed, so completeWaiters never completes it a
        // second time.
        std::erase(waiters_, open);
        open->complete(false);
    });
    const bool result = co_await *waiter;
    timer.cancel();
    co_return result;
}

std::optional<QString> SignalingService::takeNotice() {
    // Clears the notice, so each one is handed out only once.
    return std::exchange(notice_, std::nullopt);
}

}  // namespace pellory
