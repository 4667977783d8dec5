#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "base/clock.h"
#include "services/signaling/completion.h"
#include "services/signaling/signaling_channel.h"
#include "services/signaling/signaling_message.h"

namespace pellory {

class AppSettings;

enum class SignalingState { disconnected, connecting, connected, replaced };

QString signalingStateName(SignalingState state);

// Keeps this desk registered with the signaling server for the whole run:
// connects and registers, keeps the connection alive, notices dead
// connections, reconnects with a randomized back-off, queries the presence of
// saved desks, recovers from a desk ID owned by another device, and hands
// every other message to the session engine through messages().
class SignalingService : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString stateName READ stateName NOTIFY changed)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY changed)

public:
    static constexpr Millis kPingInterval{15'000};
    static constexpr Millis kPresenceInterval{15'000};
    static constexpr Millis kDeadAfter{35'000};
    // kDeadAfter / 9, never below 100 ms.
    static constexpr Millis kDeadCheckInterval{3'888};
    static constexpr Millis kRegistrationTimeout{10'000};
    static constexpr Millis kEnsureConnectedTimeout{6'000};
    static constexpr Millis kResumeGrace{3'000};
    static constexpr Millis kResumeProbe{3'000};
    static constexpr int kMaxPresenceBatch = 200;
    static constexpr int kMaxReconnectAttempt = 5;
    static constexpr int kIdOwnedLimit = 4;

    // `connector` defaults to connectSignalingSocket on `clock`.
    SignalingService(AppSettings& settings, Clock& clock, SignalingConnector connector = {},
                     QObject* parent = nullptr);
    ~SignalingService() override;

    SignalingState state() const { return state_; }
    QString stateName() const { return signalingStateName(state_); }
    bool isConnected() const { return state_ == SignalingState::connected; }
    // From the last "registered"; empty before.
    const std::vector<IceServerEntry>& iceServers() const { return iceServers_; }
    int reconnectAttempts() const { return reconnectAttempts_; }
    int idOwnedCount() const { return idOwnedCount_; }
    qint64 framesReceived() const { return framesReceived_; }
    bool hasChannel() const { return channel_ != nullptr; }

    // (Re)connects now, keeping the back-off position.
    Q_INVOKABLE void connect();
    // Starts the back-off from the beginning and connects.
    Q_INVOKABLE void reconnectNow();
    // True once registered; false when replaced or not registered within 6 s.
    QCoro::Task<bool> ensureConnected();

    // Sends a relayed message to another desk; "payload" only when given.
    void sendRelay(const QString& sessionId, const QString& targetId, const QString& type,
                   const std::optional<OrderedJson>& payload = std::nullopt);
    // Sends one JSON object if there is a channel; otherwise drops it.
    void sendRaw(const OrderedJson& message);
    // "register" from the current settings.
    void sendRegistration();
    // Presence of the saved desks, in runs of at most kMaxPresenceBatch IDs.
    void queryPresence();
    void checkDeadSocket();
    // The application or the system resumed: probe or reconnect.
    void onAppResumed();
    // The pending message for the user, once.
    std::optional<QString> takeNotice();

    // round(base × 1000 × (r + 0.5)) ms with base 2, 4, 8, 16, 30, 30 s for
    // attempts 0..5; r in [0, 1).
    static Millis reconnectDelay(int attempt, double r);
    // Replaces the uniform [0, 1) source of the back-off (tests).
    void setRandomSource(std::function<double()> random) { random_ = std::move(random); }

signals:
    void changed();
    // Every received message that is not handled here: for the session engine.
    void messages(const pellory::SignalingEnvelope& envelope);

private:
    void setState(SignalingState state);
    void subscribe(SignalingChannel* channel);
    void onFrame(SignalingChannel* channel, const QString* text);
    void onChannelEnded(SignalingChannel* channel);
    void dispatch(const SignalingEnvelope& envelope);
    void onRegistered(const SignalingEnvelope& envelope);
    void onReplaced();
    void onIdOwned();
    QCoro::Task<> regenerateIdentityAndReconnect();
    QCoro::Task<> readDeviceSecretAndConnect();
    void handleDisconnection();
    void dropConnection();
    void completeWaiters(bool value);

    AppSettings& settings_;
    Clock& clock_;
    SignalingConnector connector_;
    std::function<double()> random_;

    SignalingState state_ = SignalingState::disconnected;
    std::shared_ptr<SignalingChannel> channel_;
    WallTime lastSeen_;
    std::optional<WallTime> connectingSince_;
    qint64 framesReceived_ = 0;
    bool replacedFlag_ = false;
    int reconnectAttempts_ = 0;
    int idOwnedCount_ = 0;
    bool readingDeviceSecret_ = false;
    std::vector<std::shared_ptr<Completion<bool>>> waiters_;
    std::vector<IceServerEntry> iceServers_;
    std::optional<QString> notice_;

    TimerHandle reconnectTimer_;
    TimerHandle registrationTimer_;
    TimerHandle resumeProbeTimer_;
    TimerHandle pingTimer_;
    TimerHandle presenceTimer_;
    TimerHandle deadSocketTimer_;
    // Expires with the service: detached work checks it before touching `this`.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace pellory
