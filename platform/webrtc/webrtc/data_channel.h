#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

#include "webrtc/types.h"

namespace pellory::webrtc {

struct DataChannelMessage {
    bool binary = false;
    QString text;     // when !binary
    QByteArray data;  // when binary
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
