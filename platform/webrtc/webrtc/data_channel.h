#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <utility>

#include "webrtc/types.h"

namespace pellory::webrtc {

// A received (or, in fakes, sent) message. Text stays in the UTF-8 it
// travels in: a large message read by a byte-level reader is never converted
// to UTF-16 and back.
struct DataChannelMessage {
    bool binary = false;
    // The bytes of a binary message, the UTF-8 of a text message.
    QByteArray data;

    // A text message as a string, converted on each call (malformed UTF-8
    // becomes U+FFFD).
    QString text() const { return QString::fromUtf8(data); }

    static DataChannelMessage fromText(const QString& text) { return {false, text.toUtf8()}; }
    static DataChannelMessage fromUtf8(QByteArray utf8) { return {false, std::move(utf8)}; }
    static DataChannelMessage fromBinary(QByteArray data) { return {true, std::move(data)}; }
};

// Largest message this layer sends or accepts, in bytes (UTF-8 for text).
constexpr qsizetype kMaxDataChannelMessageSize = 65536;

// W3C RTCDataChannel. Events arrive on the owner's thread.
class DataChannel : public QObject {
    Q_OBJECT
public:
    virtual QString label() const = 0;
    virtual bool ordered() const = 0;
    virtual std::optional<int> maxRetransmits() const = 0;
    virtual DataChannelState readyState() const = 0;
    // Bytes accepted by send() and not yet handed to the network.
    virtual std::uint64_t bufferedAmount() const = 0;
    virtual std::uint64_t bufferedAmountLowThreshold() const = 0;
    virtual void setBufferedAmountLowThreshold(std::uint64_t bytes) = 0;

    // Throws WebRtcError: "InvalidStateError" unless open, "TypeError" for an
    // empty message or one over kMaxDataChannelMessageSize bytes.
    virtual void send(const QString& text) = 0;
    virtual void send(const QByteArray& data) = 0;
    // A text message given as UTF-8, sent as it is: for a caller that
    // already holds its text in UTF-8. Same checks as send().
    virtual void sendText(const QByteArray& utf8) = 0;
    virtual void close() = 0;

signals:
    // readyState changed; open and close are the Open and Closed states.
    void stateChanged(pellory::webrtc::DataChannelState state);
    void message(const pellory::webrtc::DataChannelMessage& message);
    void bufferedAmountLow();
    void error(const QString& message);
};
using DataChannelPtr = std::shared_ptr<DataChannel>;

// The checks every implementation applies before sending; throws WebRtcError.
void checkOutgoingMessage(DataChannelState state, qsizetype bytes);

}  // namespace pellory::webrtc
