#include "features/dashboard/request_attention.h"

namespace pellory {

RequestAttention::RequestAttention(Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock) {}

bool RequestAttention::requestShown() {
    const WallTime now = clock_.now();
    // A wall-clock step backwards ends the quiet period rather than
    // stretching it indefinitely.
    const bool recent = lastRaise_ && now >= *lastRaise_ && now - *lastRaise_ < kRaiseQuietPeriod;
    const bool raise = !showing_ && !recent;
    if (raise) lastRaise_ = now;
    showing_ = true;
    // Every new request is disarmed afresh: a key press aimed at the one
    // before must not accept this one.
    setArmed(false);
    armTimer_ = clock_.singleShot(kAcceptArmDelay, [this] { setArmed(true); });
    return raise;
}

void RequestAttention::requestGone() {
    showing_ = false;
    armTimer_.cancel();
    setArmed(false);
}

void RequestAttention::setArmed(bool armed) {
    if (armed_ == armed) return;
    armed_ = armed;
    emit changed();
}

}  // namespace pellory
