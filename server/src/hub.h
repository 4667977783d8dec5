#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster.h"
#include "connection.h"
#include "rate_limits.h"
#include "registration_store.h"
#include "server_config.h"

namespace pellory::signal {

// The server's logic, independent of the transport: registrations, presence
// and relaying between connections. Single-threaded. On its own it keeps
// registrations in an SQLite store; attached to a cluster it shares IDs,
// presence and relaying with the other nodes instead.
class Hub final : public ClusterInbox {
public:
    using Json = nlohmann::ordered_json;
    using Now = std::function<SteadyTime()>;

    Hub(const ServerConfig& config, RegistrationStore& store, Now now = nullptr);
    // Cluster mode: `attachCluster` before the first connection.
    explicit Hub(const ServerConfig& config, Now now = nullptr);
    void attachCluster(Cluster* cluster) { cluster_ = cluster; }

    // At TCP accept: false when the address opens connections too fast or the
    // server is full; the caller then drops the socket.
    bool admitConnection(const std::string& address);
    void transportStarted() { ++transports_; }
    void transportEnded() { --transports_; }

    void opened(Connection& connection);  // WebSocket handshake done
    void textReceived(Connection& connection, std::string_view text);
    void binaryReceived(Connection& connection);
    void closed(Connection& connection);  // exactly once per opened connection

    static bool isRegistered(const Connection& connection) {
        return !connection.peer.deviceId.empty();
    }

    // Closes every connection with "going away".
    void closeAll();
    // A node leaving the cluster: every desk is told to reconnect (1012,
    // "service restart"); their sessions go on, so peers hear no session_end.
    void drain();

    // ClusterInbox
    void clusterMessage(std::string_view envelope) override;
    std::vector<LocalDevice> localDevices() const override;

    std::size_t openConnections() const { return connections_.size(); }
    std::size_t registeredDevices() const { return byDeviceId_.size(); }

private:
    struct RegisterRequest {
        std::string deviceId;
        std::string secret;
        std::string name;
        std::string platform;
        bool unattendedEnabled = false;
        std::string throttleKey;
    };

    void handleRegister(Connection& c, const Json& message);
    // Single-node mode: removes long-unused bindings, at most once an hour.
    void expireUnusedBindings();
    void finishRegister(Connection& c, const RegisterRequest& request,
                        RegistrationStore::Outcome outcome);
    // The message a relay target receives, built from the sender's registration.
    static Json relayedMessage(const Connection& from, const std::string& type,
                               const std::string& sessionId, const Json& message);
    bool isLive(const Connection* c, std::uint64_t serial) const;
    void handlePresence(Connection& c, const Json& message);
    void handleRelay(Connection& c, const std::string& type, const Json& message);
    // False (and the sender told why) when c asks targetId too often.
    bool admitConnectRequest(Connection& c, const std::string& targetId,
                             const std::string& sessionId);

    void send(Connection& c, const Json& message);
    bool admitFrame(Connection& c);
    void sendError(Connection& c, std::string_view error, const std::string* sessionId = nullptr);
    // Removes c's registration; peers in a session with it get "session_end".
    void unregister(Connection& c);
    void rememberSession(Connection& c, const std::string& sessionId, const std::string& peerId);
    static void forgetSession(Connection& c, const std::string& sessionId);

    // Cluster mode (hub_cluster.cpp).
    void claimInCluster(Connection& c, RegisterRequest request);
    void relayAcrossNodes(Connection& c, const std::string& type, const std::string& sessionId,
                          const std::string& targetId, const Json& out);
    void presenceAcrossNodes(Connection& c, Json statuses, std::vector<std::string> ids);
    void sessionEndAcrossNodes(const std::string& peerId, const Json& end);
    void remoteRelay(const Json& envelope, std::string_view message);
    void remoteReplaced(const Json& envelope);
    void remoteOffline(const Json& envelope);

    const ServerConfig& config_;
    RegistrationStore* store_ = nullptr;  // single-node mode
    Cluster* cluster_ = nullptr;          // cluster mode
    Now now_;
    ConnectionRateLimiter connectionRate_;
    FailureThrottle registerFailures_;
    WindowCounter newBindings_{std::chrono::hours(1)};  // per remote address
    ConnectRequestLimiter connectRequests_;
    SteadyTime lastExpiry_{};
    bool expiredOnce_ = false;
    std::size_t transports_ = 0;
    std::unordered_set<Connection*> connections_;
    std::unordered_map<std::string, Connection*> byDeviceId_;
    bool draining_ = false;
};

}  // namespace pellory::signal
