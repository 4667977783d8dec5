/*
 * Counts consumed messages per label and bytes since the last acknowledgement. Each message either
 * flushes at once, once the bytes reach the step, or arms a single delayed flush.
 */
#include "link/ack_tracker.h"

namespace pellory::webrtc::link {

AckTracker::AckTracker(Clock& clock, AckOptions options, SendAck sendAck)
    : clock_(clock), options_(options), sendAck_(std::move(sendAck)) {}

void AckTracker::consumed(const QString& label, std::uint64_t bytes) {
    // The totals count messages; bytes only decide when to send.
    totals_[label] += 1;
    unacknowledged_ += bytes;
    if (unacknowledged_ >= options_.step) {
        flush();
    } else if (!flushTimer_.active()) {
        flushTimer_ = clock_.singleShot(options_.flushDelay, [this] { flush(); });
    }
}

void AckTracker::remove(const QString& label) { totals_.erase(label); }

void AckTracker::flush() {
    flushTimer_.cancel();
    // Nothing new since the last acknowledgement sends nothing.
    if (unacknowledged_ == 0) return;
    unacknowledged_ = 0;
    sendAck_(totals_);
}

}  // namespace pellory::webrtc::link
