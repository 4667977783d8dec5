/*
 * Sends messages over several channels that share one send window. Metered channels count each
 * sent message's bytes as in flight until the peer acknowledges that message by count. While
 * windowing is on, a large metered message waits until the window has room. send() transmits at
 * once when it can and otherwise queues. acknowledge(), removeChannel() and setWindowed() call
 * pump(), which drains the queues in turns and then reports drained channels through onDequeued_.
 * On each channel, messages leave in order.
 */
#include "link/send_scheduler.h"

#include <algorithm>
#include <vector>

namespace pellory::webrtc::link {

OutgoingMessage OutgoingMessage::fromText(const QString& text) { return fromUtf8(text.toUtf8()); }

// size is the byte length of the UTF-8 text, so "é" counts as 2.
OutgoingMessage OutgoingMessage::fromUtf8(const QByteArray& utf8) {
    OutgoingMessage message;
    message.data = utf8;
    message.size = static_cast<std::uint64_t>(utf8.size());
    return message;
}

OutgoingMessage OutgoingMessage::fromBinary(const QByteArray& data) {
    OutgoingMessage message;
    message.binary = true;
    message.data = data;
    message.size = static_cast<std::uint64_t>(data.size());
    return message;
}

SendScheduler::SendScheduler(SchedulerOptions options) : options_(options) {}

// Ids come from an increasing counter, so a removed channel's id is not handed out again by later
// calls.
SendScheduler::ChannelId SendScheduler::addChannel(bool metered, Transmit transmit) {
    const ChannelId id = nextId_++;
    Channel& channel = channels_[id];
    channel.metered = metered;
    channel.transmit = std::move(transmit);
    return id;
}

void SendScheduler::removeChannel(ChannelId id) {
    channels_.erase(id);
    // Credit held by the removed channel is free again.
    pump();
}

void SendScheduler::send(ChannelId id, OutgoingMessage message) {
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    Channel& channel = it->second;
    // A non-empty queue forces queuing even when the window has room, so a message never overtakes
    // older ones on its channel.
    if (channel.queue.empty() && mayTransmit(channel, message)) {
        transmitNow(channel, message);
        return;
    }
    channel.queuedBytes += message.size;
    channel.queue.push_back(std::move(message));
}

void SendScheduler::acknowledge(ChannelId id, std::uint64_t consumedMessages) {
    auto it = channels_.find(id);
    if (it == channels_.end() || !it->second.metered) return;
    Channel& channel = it->second;
    // Never believe more than was sent: a confused peer must not open the
    // window wider than it is.
    const std::uint64_t acknowledged = std::min(consumedMessages, channel.sentMessages);
    // Totals are cumulative, so an older or repeated total frees nothing.
    if (acknowledged <= channel.acknowledgedMessages) return;
    // Each acknowledged message pops its recorded size from the front. With sent sizes 100, 200
    // and 300 and none acknowledged, a total of 2 frees 300 bytes and leaves 300 in flight.
    for (std::uint64_t n = acknowledged - channel.acknowledgedMessages; n > 0; --n) {
        channel.unacknowledgedBytes -= channel.unacknowledged.front();
        channel.unacknowledged.pop_front();
    }
    channel.acknowledgedMessages = acknowledged;
    pump();
}

void SendScheduler::setWindowed(bool windowed) {
    if (windowed_ == windowed) return;
    windowed_ = windowed;
    pump();
}

// Sends everything queued on the channel regardless of the window. Metered messages still count as
// in flight.
void SendScheduler::flush(ChannelId id) {
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    while (!it->second.queue.empty()) {
        OutgoingMessage message = std::move(it->second.queue.front());
        it->second.queue.pop_front();
        it->second.queuedBytes -= message.size;
        transmitNow(it->second, message);
        it = channels_.find(id);  // a transmit may remove the channel
        if (it == channels_.end()) return;
    }
}

std::uint64_t SendScheduler::queuedBytes(ChannelId id) const {
    auto it = channels_.find(id);
    return it == channels_.end() ? 0 : it->second.queuedBytes;
}

std::size_t SendScheduler::queuedMessages(ChannelId id) const {
    auto it = channels_.find(id);
    return it == channels_.end() ? 0 : it->second.queue.size();
}

std::uint64_t SendScheduler::sentBytes(ChannelId id) const {
    auto it = channels_.find(id);
    return it == channels_.end() ? 0 : it->second.sentBytes;
}

std::uint64_t SendScheduler::sentMessages(ChannelId id) const {
    auto it = channels_.find(id);
    return it == channels_.end() ? 0 : it->second.sentMessages;
}

// Summed over all channels. Non-metered channels always add zero.
std::uint64_t SendScheduler::inFlight() const {
    std::uint64_t total = 0;
    for (const auto& [id, channel] : channels_) {
        total += channel.unacknowledgedBytes;
    }
    return total;
}

bool SendScheduler::mayTransmit(const Channel& channel, const OutgoingMessage& message) const {
    // Non-metered channels always pass, and so does every channel while windowing is off.
    if (!windowed_ || !channel.metered) return true;
    // Messages up to smallMessageLimit bypass the window but still count as in flight afterwards.
    if (message.size <= options_.smallMessageLimit) return true;
    const std::uint64_t flying = inFlight();
    // A message larger than the whole window still goes once nothing is in
    // flight, otherwise it would never go.
    return flying == 0 || flying + message.size <= options_.window;
}

// The counters are updated before transmit, so the callback already sees the message as sent and
// may call back into the scheduler.
void SendScheduler::transmitNow(Channel& channel, const OutgoingMessage& message) {
    channel.sentBytes += message.size;
    ++channel.sentMessages;
    if (channel.metered) {
        channel.unacknowledged.push_back(message.size);
        channel.unacknowledgedBytes += message.size;
    }
    channel.transmit(message);
}

void SendScheduler::pump() {
    // A pump requested from inside a transmit only sets pumpAgain_, and the running loop makes
    // another round. Transmit callbacks therefore never recurse into pump.
    if (pumping_) {
        pumpAgain_ = true;
        return;
    }
    pumping_ = true;
    std::vector<ChannelId> drained;
    do {
        pumpAgain_ = false;
        // One message per channel and pass, so that several metered channels
        // share the window in turn.
        bool progress = true;
        // Passes repeat while any channel sent something. A channel blocked by the window is
        // skipped, so channels after it can still send.
        while (progress) {
            progress = false;
            std::vector<ChannelId> ids;
            ids.reserve(channels_.size());
            for (const auto& [id, channel] : channels_) ids.push_back(id);
            for (ChannelId id : ids) {
                auto it = channels_.find(id);  // a transmit may remove channels
                if (it == channels_.end()) continue;
                Channel& channel = it->second;
                if (channel.queue.empty() || !mayTransmit(channel, channel.queue.front())) continue;
                OutgoingMessage message = std::move(channel.queue.front());
                channel.queue.pop_front();
                channel.queuedBytes -= message.size;
                // Each drained channel is reported once, after all pumping, and only if it still
                // exists.
                if (std::find(drained.begin(), drained.end(), id) == drained.end()) {
                    drained.push_back(id);
                }
                transmitNow(channel, message);
                progress = true;
            }
        }
    } while (pumpAgain_);
    pumping_ = false;
    if (onDequeued_) {
        for (ChannelId id : drained) {
            if (channels_.count(id)) onDequeued_(id);
        }
    }
}

}  // namespace pellory::webrtc::link
