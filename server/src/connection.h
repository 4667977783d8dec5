#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rate_limits.h"

namespace pellory::signal {

// WebSocket close codes the server uses.
enum class CloseCode : std::uint16_t {
    normal = 1000,
    goingAway = 1001,        // server shutting down, or connection replaced
    serviceRestart = 1012,   // a node of several draining: reconnect to another
    policyViolation = 1008,  // rate limits, registration deadline
    tooBig = 1009,
};

// A session between this connection's device and another device, remembered
// so the other device learns when this connection is lost.
struct SessionLink {
    std::string sessionId;
    std::string peerId;
};

// What the hub knows about one open WebSocket connection.
struct PeerState {
    std::string deviceId;  // empty until registered
    std::string name;
    std::string platform;
    bool unattendedEnabled = false;
    bool closing = false;  // the hub sends nothing more
    TokenBucket messageBudget;
    std::vector<SessionLink> sessions;
    // Distinct IDs asked about in the current presence minute.
    std::unordered_set<std::string> presenceIds;
    SteadyTime presenceMinute{};
};

// One client connection as the hub sees it; the network session implements
// the transport.
class Connection {
public:
    virtual ~Connection() = default;

    // Queues one text frame. A connection whose queue exceeds its limit is
    // dropped by the transport.
    virtual void send(std::shared_ptr<const std::string> text) = 0;
    // Sends a WebSocket close after what is queued.
    virtual void close(CloseCode code) = 0;

    const std::string& remoteAddress() const { return remoteAddress_; }
    std::uint64_t serial() const { return serial_; }

    PeerState peer;

protected:
    Connection(std::string remoteAddress, std::uint64_t serial)
        : remoteAddress_(std::move(remoteAddress)), serial_(serial) {}

private:
    std::string remoteAddress_;
    std::uint64_t serial_;
};

}  // namespace pellory::signal
