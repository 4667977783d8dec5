#pragma once

#include <QString>

#include <cstdint>
#include <functional>

#include "base/clock.h"
#include "link/link_protocol.h"

namespace pellory::webrtc::link {

struct AckOptions {
    // Acknowledge as soon as this many bytes were consumed since the last
    // acknowledgement; far below the sender's window so it never stalls.
    std::uint64_t step = 16 * 1024;
    // A smaller remainder is acknowledged after this delay (coalescing the
    // acknowledgements of a burst of small messages).
    Millis flushDelay{20};
};

// Receiving side of the send window: counts the messages the engine consumed
// on each reliable channel and decides when to tell the sender (by the bytes
// they carried).
class AckTracker {
public:
    using SendAck = std::function<void(const ConsumedTotals& totals)>;

    AckTracker(Clock& clock, AckOptions options, SendAck sendAck);

    // The engine has been handed a message of `bytes` bytes on `label`.
    void consumed(const QString& label, std::uint64_t bytes);
    // Messages consumed so far per label (heartbeats carry them, healing any
    // lost acknowledgement).
    const ConsumedTotals& totals() const { return totals_; }
    // Forget a channel that closed.
    void remove(const QString& label);

private:
    void flush();

    Clock& clock_;
    AckOptions options_;
    SendAck sendAck_;
    ConsumedTotals totals_;
    std::uint64_t unacknowledged_ = 0;
    TimerHandle flushTimer_;
};

}  // namespace pellory::webrtc::link
