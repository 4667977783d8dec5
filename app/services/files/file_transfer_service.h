#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "services/signaling/signaling_message.h"

namespace pellory {

// Runs file transfers in both directions over the session's control channel:
// offers, accept/decline, chunks, the SHA-256 check and cancelling. The
// session engine binds the two functions below when it is created and hands
// every received file message ("fm", "fa", "fc", "fd", "fx") to
// handleControlMessage.
class FileTransferService : public QObject {
    Q_OBJECT
public:
    // Sends one control message; true when it was handed to an open channel.
    using SendControl = std::function<bool(const QString& text)>;
    // Returns once the control channel's send buffer has drained enough;
    // throws when it does not drain.
    using WaitForBufferLow = std::function<QCoro::Task<>()>;

    explicit FileTransferService(QObject* parent = nullptr);
    ~FileTransferService() override;

    void bindSession(SendControl sendControl, WaitForBufferLow waitForBufferLow);

    // Whether incoming offers are allowed (the host's "allow file transfer").
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);

    // A decoded file message from the peer; handled strictly in arrival order.
    void handleControlMessage(const OrderedJson& message);
    // Ends every transfer and offer: the session is over.
    void clear();

    // Sends bytes held in memory (hash computed first, offered with "sha").
    QCoro::Task<> sendFile(QString name, QByteArray bytes);
    // Sends `size` bytes read from `stream` in blocks (hash sent in "fd").
    QCoro::Task<> sendFileStream(QString name, qint64 size, std::shared_ptr<QIODevice> stream);

signals:
    void changed();

protected:
    SendControl sendControl_;
    WaitForBufferLow waitForBufferLow_;
    bool enabled_ = true;
};

}  // namespace pellory
