#pragma once

#include <functional>

#include "base/clock.h"

namespace pellory::webrtc::link {

struct LivenessOptions {
    Millis heartbeatInterval{1000};
    // Silence after which the path counts as gone. With a heartbeat every
    // second and a check every `checkInterval`, a dead path is reported
    // within disconnectedAfter + checkInterval of its last packet.
    Millis disconnectedAfter{3000};
    // Silence after which the peer counts as unreachable for good (the same
    // horizon as ICE consent freshness).
    Millis failedAfter{30000};
    Millis checkInterval{250};
};

// Tells whether the peer is still reachable, from what arrives: our own
// heartbeats and any other traffic. webrtcbin's ICE keeps saying "connected"
// for ~47 s after a peer vanished, so the layer reports this instead.
class LivenessMonitor {
public:
    enum class State { Connected, Disconnected, Failed };

    LivenessMonitor(Clock& clock, LivenessOptions options, std::function<void()> sendHeartbeat,
                    std::function<void(State)> stateChanged);

    // Starts heartbeats and watching, in state Connected with the silence
    // counted from now. Calling it again restarts the count.
    void start();
    void stop();
    bool running() const { return running_; }

    // Something arrived from the peer.
    void trafficReceived();

    State state() const { return state_; }
    Millis silence() const;
    const LivenessOptions& options() const { return options_; }

private:
    void check();
    void setState(State state);

    Clock& clock_;
    LivenessOptions options_;
    std::function<void()> sendHeartbeat_;
    std::function<void(State)> stateChanged_;
    bool running_ = false;
    State state_ = State::Connected;
    WallTime lastHeard_{};
    TimerHandle heartbeatTimer_;
    TimerHandle checkTimer_;
};

const char* toString(LivenessMonitor::State state);

}  // namespace pellory::webrtc::link
