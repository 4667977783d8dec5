#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellory::signal {

// What a node asks the shared store for when a desk registers.
struct ClaimRequest {
    std::string deviceId;
    std::string secret;  // lower case
    std::string name;
    std::string platform;
    bool unattendedEnabled = false;
    std::uint64_t serial = 0;  // the claiming connection on this node
    bool mayBind = true;       // false: an ID nobody owns yet is refused
};

enum class ClaimOutcome {
    bound,     // a new ID, now bound to this secret and held by the connection
    owned,     // the ID was bound to this secret and is now held by the connection
    refused,   // a new ID, but the request did not allow binding one
    mismatch,  // the ID belongs to another secret
    failed,    // the store is unreachable or answered an error
};

struct RemotePresence {
    bool online = false;
    bool unattendedEnabled = false;
};

// A desk connected to this node, as the node refreshes it in the store.
struct LocalDevice {
    std::string deviceId;
    std::uint64_t serial = 0;
    bool unattendedEnabled = false;
};

// What the hub needs from the other nodes: ID ownership, presence and a
// message bus. Everything is asynchronous; callbacks run on the hub's thread.
class Cluster {
public:
    virtual ~Cluster() = default;

    virtual const std::string& nodeId() const = 0;
    // False while the store is unreachable: cross-node work fails fast.
    virtual bool available() const = 0;

    virtual void claim(const ClaimRequest& request, std::function<void(ClaimOutcome)> done) = 0;
    // Lets go of the ID if this connection still holds it.
    virtual void release(const std::string& deviceId, std::uint64_t serial) = 0;
    // One entry per ID, in order; nullopt when the store could not answer.
    virtual void presence(const std::vector<std::string>& deviceIds,
                          std::function<void(std::optional<std::vector<RemotePresence>>)> done) = 0;
    // Hands `envelope` to the node holding deviceId; false when no node
    // holds it (or the store is unreachable).
    virtual void sendToDevice(const std::string& deviceId, const std::string& envelope,
                              std::function<void(bool delivered)> done) = 0;
    virtual void sendToNode(const std::string& nodeId, const std::string& envelope) = 0;
};

// What the cluster needs from the hub.
class ClusterInbox {
public:
    virtual ~ClusterInbox() = default;
    // An envelope another node (or the store itself) sent to this node.
    virtual void clusterMessage(std::string_view envelope) = 0;
    virtual std::vector<LocalDevice> localDevices() const = 0;
};

}  // namespace pellory::signal
