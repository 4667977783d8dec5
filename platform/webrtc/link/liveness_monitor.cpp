/*
 * Judges the peer's reachability from how long it has been silent. Two periodic timers on the
 * injected clock drive it: one calls the heartbeat callback, the other compares the time since
 * traffic last arrived with the disconnected and failed thresholds. trafficReceived resets the
 * silence and returns the state to Connected. setState reports only real changes.
 */
#include "link/liveness_monitor.h"

namespace pellory::webrtc::link {

LivenessMonitor::LivenessMonitor(Clock& clock, LivenessOptions options,
                                 std::function<void()> sendHeartbeat,
                                 std::function<void(State)> stateChanged)
    : clock_(clock),
      options_(options),
      sendHeartbeat_(std::move(sendHeartbeat)),
      stateChanged_(std::move(stateChanged)) {}

void LivenessMonitor::start() {
    running_ = true;
    lastHeard_ = clock_.now();
    setState(State::Connected);
    heartbeatTimer_ = clock_.periodic(options_.heartbeatInterval, [this] { sendHeartbeat_(); });
    checkTimer_ = clock_.periodic(options_.checkInterval, [this] { check(); });
    // The first heartbeat goes out at once rather than after one interval.
    sendHeartbeat_();
}

void LivenessMonitor::stop() {
    running_ = false;
    heartbeatTimer_.cancel();
    checkTimer_.cancel();
}

void LivenessMonitor::trafficReceived() {
    if (!running_) return;
    lastHeard_ = clock_.now();
    setState(State::Connected);
}

// Zero while stopped, so a stopped monitor never looks silent.
Millis LivenessMonitor::silence() const {
    if (!running_) return Millis(0);
    return std::chrono::duration_cast<Millis>(clock_.now() - lastHeard_);
}

void LivenessMonitor::check() {
    const Millis quiet = silence();
    if (quiet >= options_.failedAfter) {
        setState(State::Failed);
    } else if (quiet >= options_.disconnectedAfter && state_ == State::Connected) {
        setState(State::Disconnected);
    }
}

void LivenessMonitor::setState(State state) {
    if (state_ == state) return;
    state_ = state;
    if (stateChanged_) stateChanged_(state);
}

const char* toString(LivenessMonitor::State state) {
    switch (state) {
        case LivenessMonitor::State::Connected:
            return "connected";
        case LivenessMonitor::State::Disconnected:
            return "disconnected";
        case LivenessMonitor::State::Failed:
            return "failed";
    }
    return "";
}

}  // namespace pellory::webrtc::link
