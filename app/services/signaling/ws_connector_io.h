#pragma once

#include <QUrl>

#include <memory>

#include "base/clock.h"
#include "services/signaling/signaling_channel.h"

class QWebSocket;

namespace pellory {

// A SignalingChannel over QWebSocket. Opening starts on the next event-loop
// turn and is bounded as a whole (TCP, TLS and the HTTP upgrade) by
// kOpenTimeout, since QWebSocket has no handshake time-out of its own.
// Once open, a protocol-level ping goes out every kPingInterval; a ping left
// unanswered for a whole interval ends the connection with code 1001.
class SafeIoWebSocketChannel final : public SignalingChannel {
    Q_OBJECT
public:
    static constexpr int kMaxPending = 64;
    static constexpr Millis kOpenTimeout{10'000};
    static constexpr Millis kPingInterval{15'000};
    static constexpr Millis kCloseWait{1'000};
    // Larger messages make QWebSocket drop the connection; the parser's own
    // (smaller) limit drops single frames.
    static constexpr quint64 kMaxIncomingMessageBytes = 4 * 1024 * 1024;

    SafeIoWebSocketChannel(const QUrl& uri, Clock& clock, QObject* parent = nullptr);
    ~SafeIoWebSocketChannel() override;

    void add(const QString& text) override;
    QCoro::Task<> close() override;

    int pendingCount() const { return static_cast<int>(pending_.size()); }
    bool isOpen() const { return phase_ == Phase::Open; }
    // A ping went out and its pong has not come back yet.
    bool awaitingPong() const { return awaitingPong_; }

private:
    struct DeleteLater {
        void operator()(QWebSocket* socket) const;
    };
    using SocketPtr = std::unique_ptr<QWebSocket, DeleteLater>;
    enum class Phase { Connecting, Open, Finished };

    void startOpening();
    void onConnected();
    void onDisconnected();
    void onSocketError();
    void onPingTick();
    void failOpening(const QString& error);
    void endOpenSocket(std::optional<int> code, const QString& reason, const QString& error = {});
    void releaseSocket();

    static QCoro::Task<> closeSocket(SocketPtr socket, Clock& clock);

    QUrl uri_;
    Clock& clock_;
    SocketPtr socket_;
    Phase phase_ = Phase::Connecting;
    bool closed_ = false;
    bool awaitingPong_ = false;
    std::vector<QString> pending_;
    TimerHandle openTimer_;
    TimerHandle pingTimer_;
};

// Returns at once a channel that connects to `uri` in the background.
std::shared_ptr<SignalingChannel> connectSignalingSocket(const QUrl& uri, Clock& clock);

}  // namespace pellory
