#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>

namespace pellory::webrtc::link {

// One message on its way to a data channel. Text is held in the UTF-8 it is
// sent in, converted once when it comes as a QString; `size` is its length on
// the wire.
struct OutgoingMessage {
    bool binary = false;
    // The bytes of a binary message, the UTF-8 of a text message.
    QByteArray data;
    std::uint64_t size = 0;

    // A text message as a string (converted on each call).
    QString text() const { return QString::fromUtf8(data); }

    static OutgoingMessage fromText(const QString& text);
    static OutgoingMessage fromUtf8(const QByteArray& utf8);
    static OutgoingMessage fromBinary(const QByteArray& data);
};

struct SchedulerOptions {
    // Largest amount of metered data sent but not yet acknowledged by the
    // receiving layer. It bounds what waits in the hidden queues below us
    // (SCTP encoder, usrsctp, sockets, the receiver's task queue), so that
    // unmetered messages never sit behind more than about this much data.
    std::uint64_t window = 160 * 1024;
    // Messages up to this size never wait for credit: small control messages
    // go out as soon as nothing is queued ahead of them on their channel.
    std::uint64_t smallMessageLimit = 1024;
};

// Decides when each outgoing message is handed to the transport.
//
// Unmetered channels (unreliable ones such as input and audio) hand every
// message on at once. Metered channels (the reliable ones) keep a queue: when
// the peer acknowledges what it consumed ("windowed"), large messages leave
// the queue only while (sent - acknowledged) stays within the window, so bulk
// data waits here, where it cannot delay anything else. Order inside a channel
// is always kept; a small message waits only behind messages queued earlier
// on its own channel. Without a windowed peer every message goes at once.
//
// Pure logic: no clock, no threads. `transmit` runs synchronously from send(),
// acknowledge() and setWindowed().
class SendScheduler {
public:
    using ChannelId = int;
    using Transmit = std::function<void(const OutgoingMessage&)>;

    explicit SendScheduler(SchedulerOptions options = {});

    ChannelId addChannel(bool metered, Transmit transmit);
    // Forgets the channel and drops whatever it still had queued.
    void removeChannel(ChannelId id);

    void send(ChannelId id, OutgoingMessage message);
    // The peer has consumed the first `consumedMessages` messages of this
    // channel (cumulative, so lost or reordered acknowledgements do no harm).
    // Counting messages rather than bytes keeps both ends exact whatever the
    // text encoding does to sizes.
    void acknowledge(ChannelId id, std::uint64_t consumedMessages);
    void setWindowed(bool windowed);
    // Hands everything queued on the channel on now, window or not (the
    // channel is closing and its messages must still go out first).
    void flush(ChannelId id);

    bool windowed() const { return windowed_; }
    const SchedulerOptions& options() const { return options_; }
    std::uint64_t queuedBytes(ChannelId id) const;
    std::size_t queuedMessages(ChannelId id) const;
    std::uint64_t sentBytes(ChannelId id) const;
    std::uint64_t sentMessages(ChannelId id) const;
    // Metered bytes sent and not yet acknowledged, all channels together.
    std::uint64_t inFlight() const;

    // Called after messages left a channel's queue, once per pump and channel.
    void setDequeuedCallback(std::function<void(ChannelId)> callback) {
        onDequeued_ = std::move(callback);
    }

private:
    struct Channel {
        bool metered = false;
        Transmit transmit;
        std::deque<OutgoingMessage> queue;
        std::uint64_t queuedBytes = 0;
        std::uint64_t sentBytes = 0;
        std::uint64_t sentMessages = 0;
        std::uint64_t acknowledgedMessages = 0;
        // Sizes of the messages sent and not yet acknowledged, oldest first.
        std::deque<std::uint64_t> unacknowledged;
        std::uint64_t unacknowledgedBytes = 0;
    };

    bool mayTransmit(const Channel& channel, const OutgoingMessage& message) const;
    void transmitNow(Channel& channel, const OutgoingMessage& message);
    void pump();

    SchedulerOptions options_;
    bool windowed_ = false;
    bool pumping_ = false;
    bool pumpAgain_ = false;
    ChannelId nextId_ = 1;
    std::map<ChannelId, Channel> channels_;
    std::function<void(ChannelId)> onDequeued_;
};

}  // namespace pellory::webrtc::link
