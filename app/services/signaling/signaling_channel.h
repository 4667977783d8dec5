#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "services/signaling/completion.h"

namespace pellory {

// Raised by SignalingChannel::add after the channel was closed.
class SignalingChannelClosed : public std::runtime_error {
public:
    SignalingChannelClosed() : std::runtime_error("WebSocket is closed") {}
};

// The signaling client's view of one connection to the signaling server.
// Usable at once: messages added before the connection is open are queued.
// Nothing about connecting is ever thrown; problems arrive as one
// errorOccurred() followed by finished(). After finished() nothing else is
// emitted.
class SignalingChannel : public QObject {
    Q_OBJECT
public:
    explicit SignalingChannel(QObject* parent = nullptr) : QObject(parent) {}

    // Sends one text frame (queued while opening). Throws SignalingChannelClosed
    // after close().
    virtual void add(const QString& text) = 0;
    // Closes the channel; safe to call more than once, never throws. No event
    // is emitted once close() has been called.
    virtual QCoro::Task<> close() = 0;

    // Completes once the connection attempt ended: opened, failed or abandoned
    // by close(). Never fails.
    Completion<bool>& ready() { return ready_; }
    // Completes when the incoming stream has ended.
    Completion<bool>& done() { return done_; }
    bool isDone() const { return done_.isCompleted(); }

    std::optional<int> closeCode() const { return closeCode_; }
    QString closeReason() const { return closeReason_; }

signals:
    void textReceived(const QString& text);
    void binaryReceived(const QByteArray& data);
    // The connection failed or broke; finished() follows.
    void errorOccurred(const QString& error);
    // The incoming stream has ended.
    void finished();

protected:
    void completeReady() { ready_.complete(true); }
    // Ends the incoming stream once: records the close code and reason (the
    // first ones given win), emits finished() and completes done().
    void finishIncoming(std::optional<int> code = std::nullopt, const QString& reason = {}) {
        if (!closeCode_ && code) {
            closeCode_ = code;
            closeReason_ = reason;
        }
        if (done_.isCompleted()) return;
        emit finished();
        done_.complete(true);
    }

private:
    Completion<bool> ready_;
    Completion<bool> done_;
    std::optional<int> closeCode_;
    QString closeReason_;
};

// Creates a channel for a server URI. Channels are released with
// deleteLater(), so an owner may drop one from inside its own signal.
using SignalingConnector = std::function<std::shared_ptr<SignalingChannel>(const QUrl&)>;

}  // namespace pellory
