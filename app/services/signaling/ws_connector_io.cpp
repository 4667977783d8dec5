/*
 * Implements a SignalingChannel over QWebSocket. Opening waits for the event loop and is bounded
 * by a timer, and once open the connection is watched with ping and pong. phase_ moves only
 * forward from Connecting to Open to Finished, while closed_ separately records that the owner
 * called close(); a set closed_ silences errors and incoming data. Text added before the socket is
 * open is queued up to kMaxPending and flushed in order on connect. Each ending path releases the
 * socket and calls finishIncoming, and close() ends the stream at once before giving an open
 * socket a short closing handshake.
 */
#include "services/signaling/ws_connector_io.h"

#include <QLoggingCategory>
#include <QMetaObject>
#include <QNetworkRequest>
#include <QPointer>
#include <QWebSocket>

#include <utility>

namespace pellory {

Q_LOGGING_CATEGORY(lcWsConnector, "pellory.signaling.socket")

void SafeIoWebSocketChannel::DeleteLater::operator()(QWebSocket* socket) const {
    // Signals are cut first so abort() cannot call back into a channel that is letting go of the
    // socket; deletion is deferred because release can happen inside one of this socket's own
    // signal handlers.
    if (!socket) return;
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
}

SafeIoWebSocketChannel::SafeIoWebSocketChannel(const QUrl& uri, Clock& clock, QObject* parent)
    : SignalingChannel(parent), uri_(uri), clock_(clock) {
    // The caller subscribes right after construction; QWebSocket may report
    // an invalid URL synchronously, so opening waits for the event loop.
    QMetaObject::invokeMethod(this, &SafeIoWebSocketChannel::startOpening, Qt::QueuedConnection);
}

SafeIoWebSocketChannel::~SafeIoWebSocketChannel() = default;

void SafeIoWebSocketChannel::startOpening() {
    // Skips opening when close() ran before this queued call, or when a socket already exists.
    if (closed_ || phase_ != Phase::Connecting || socket_) return;
    socket_.reset(new QWebSocket);
    socket_->setMaxAllowedIncomingMessageSize(kMaxIncomingMessageBytes);
    QWebSocket* socket = socket_.get();
    QObject::connect(socket, &QWebSocket::connected, this, &SafeIoWebSocketChannel::onConnected);
    QObject::connect(socket, &QWebSocket::disconnected, this,
                     &SafeIoWebSocketChannel::onDisconnected);
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                     &SafeIoWebSocketChannel::onSocketError);
    // Frames are forwarded only while Open and not closed, so nothing reaches subscribers before
    // the queue flush or after close().
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        if (!closed_ && phase_ == Phase::Open) emit textReceived(text);
    });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, this,
                     [this](const QByteArray& data) {
                         if (!closed_ && phase_ == Phase::Open) emit binaryReceived(data);
                     });
    // Any pong clears the flag; onPingTick reads it one interval later.
    QObject::connect(socket, &QWebSocket::pong, this, [this] { awaitingPong_ = false; });

    // One timer covers TCP, TLS and the upgrade together; it does nothing once the phase has left
    // Connecting.
    openTimer_ = clock_.singleShot(kOpenTimeout, [this] {
        if (phase_ == Phase::Connecting) failOpening(QStringLiteral("WebSocket opening timed out"));
    });
    socket->open(QNetworkRequest(uri_));
}

void SafeIoWebSocketChannel::onConnected() {
    // A late connected after a time-out or failure is ignored.
    if (phase_ != Phase::Connecting) return;
    openTimer_.cancel();
    if (closed_) {
        // close() normally takes the socket away first; this covers a
        // connection that completes while closing.
        releaseSocket();
        completeReady();
        finishIncoming();
        return;
    }
    phase_ = Phase::Open;
    // The queue is emptied before sending, and the loop stops if the socket is released while
    // sending.
    auto queued = std::exchange(pending_, {});
    for (const auto& message : queued) {
        if (!socket_) break;
        socket_->sendTextMessage(message);
    }
    awaitingPong_ = false;
    // The first tick sends a ping and the next one ends the connection if no pong came, so a
    // silent peer is noticed after one to two intervals: ping at 15 s, close at 30 s.
    pingTimer_ = clock_.periodic(kPingInterval, [this] { onPingTick(); });
    // Ready is signalled only after queued messages have gone out.
    completeReady();
}

void SafeIoWebSocketChannel::onPingTick() {
    if (phase_ != Phase::Open || !socket_) return;
    if (awaitingPong_) {
        qCDebug(lcWsConnector) << "no pong within" << kPingInterval.count() << "ms, closing";
        endOpenSocket(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("ping timed out"));
        return;
    }
    awaitingPong_ = true;
    socket_->ping();
}

void SafeIoWebSocketChannel::onDisconnected() {
    if (phase_ == Phase::Connecting) {
        // On a refused port Qt reports `disconnected` before `error`: give the
        // error its turn so the event carries the real reason.
        QPointer<SafeIoWebSocketChannel> self(this);
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (!self || self->phase_ != Phase::Connecting) return;
                QString reason = self->socket_ ? self->socket_->errorString() : QString();
                if (reason.isEmpty()) reason = QStringLiteral("WebSocket connection closed");
                self->failOpening(reason);
            },
            Qt::QueuedConnection);
        return;
    }
    // A remote close while open passes the peer's close code and reason on to the stream end.
    if (phase_ == Phase::Open && socket_) {
        endOpenSocket(socket_->closeCode(), socket_->closeReason());
    }
}

void SafeIoWebSocketChannel::onSocketError() {
    // Once the socket is released, later errors have nothing to report.
    if (!socket_) return;
    const QString reason = socket_->errorString();
    if (phase_ == Phase::Connecting) {
        failOpening(reason);
    } else if (phase_ == Phase::Open) {
        endOpenSocket(socket_->closeCode(), socket_->closeReason(), reason);
    }
}

// Runs at most once because it checks and leaves the Connecting phase; after close() it ends the
// stream without errorOccurred.
void SafeIoWebSocketChannel::failOpening(const QString& error) {
    if (phase_ != Phase::Connecting) return;
    phase_ = Phase::Finished;
    openTimer_.cancel();
    releaseSocket();
    completeReady();
    if (!closed_) emit errorOccurred(error);
    finishIncoming();
}

void SafeIoWebSocketChannel::endOpenSocket(std::optional<int> code, const QString& reason,
                                           const QString& error) {
    // A plain disconnect passes an empty error, so the stream ends without errorOccurred.
    if (phase_ != Phase::Open) return;
    phase_ = Phase::Finished;
    pingTimer_.cancel();
    releaseSocket();
    if (!closed_ && !error.isEmpty()) emit errorOccurred(error);
    finishIncoming(code, reason);
}

void SafeIoWebSocketChannel::releaseSocket() {
    socket_.reset();  // disconnects, aborts and deletes later
}

void SafeIoWebSocketChannel::add(const QString& text) {
    // Adding after close() is an error for the caller, not a silent drop.
    if (closed_) throw SignalingChannelClosed();
    if (phase_ != Phase::Open || !socket_) {
        // Beyond kMaxPending queued texts, further ones are dropped: the 65th text added before
        // opening is never sent.
        if (static_cast<int>(pending_.size()) < kMaxPending) pending_.push_back(text);
        return;
    }
    socket_->sendTextMessage(text);
}

QCoro::Task<> SafeIoWebSocketChannel::close() {
    // A second close() returns at once.
    if (closed_) co_return;
    closed_ = true;
    pending_.clear();
    openTimer_.cancel();
    pingTimer_.cancel();
    // Moving the socket out means the ending paths see no socket, and disconnecting this channel's
    // slots stops its signals from reaching a channel that may already be dropped.
    SocketPtr socket = std::move(socket_);
    if (phase_ != Phase::Finished) phase_ = Phase::Finished;
    if (socket) socket->disconnect(this);
    // The stream ends now rather than after the socket's closing handshake:
    // nothing may arrive after close(), and the owner may drop this object as
    // soon as it has called close().
    completeReady();
    finishIncoming();
    // closeSocket is static and owns the socket, so the handshake wait does not use this channel.
    if (socket) co_await closeSocket(std::move(socket), clock_);
}

QCoro::Task<> SafeIoWebSocketChannel::closeSocket(SocketPtr socket, Clock& clock) {
    // A socket still opening is dropped at once (QWebSocket::close() does not
    // stop a handshake in flight); an open one gets up to kCloseWait for the
    // closing handshake.
    if (socket->state() != QAbstractSocket::ConnectedState) co_return;
    // Whichever comes first, the socket's disconnected or the kCloseWait timer, completes the
    // wait; the result is not used.
    Completion<bool> closedOrTimedOut;
    auto connection = QObject::connect(socket.get(), &QWebSocket::disconnected,
                                       [&closedOrTimedOut] { closedOrTimedOut.complete(true); });
    auto timer =
        clock.singleShot(kCloseWait, [&closedOrTimedOut] { closedOrTimedOut.complete(false); });
    socket->close(QWebSocketProtocol::CloseCodeNormal);
    co_await closedOrTimedOut;
    QObject::disconnect(connection);
}

std::shared_ptr<SignalingChannel> connectSignalingSocket(const QUrl& uri, Clock& clock) {
    // The deleter defers deletion so the channel is never destroyed inside one of its own signal
    // emissions.
    return std::shared_ptr<SignalingChannel>(
        new SafeIoWebSocketChannel(uri, clock),
        [](SignalingChannel* channel) { channel->deleteLater(); });
}

}  // namespace pellory
