#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "connection.h"
#include "rate_limits.h"
#include "registration_store.h"
#include "server_config.h"

namespace pellory::signal {

// The server's logic, independent of the transport: registrations, presence
// and relaying between connections. Single-threaded.
class Hub {
public:
    using Json = nlohmann::ordered_json;
    using Now = std::function<SteadyTime()>;

    Hub(const ServerConfig& config, RegistrationStore& store, Now now = nullptr);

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

    std::size_t openConnections() const { return connections_.size(); }
    std::size_t registeredDevices() const { return byDeviceId_.size(); }

private:
    void handleRegister(Connection& c, const Json& message);
    void handlePresence(Connection& c, const Json& message);
    void handleRelay(Connection& c, const std::string& type, const Json& message);

    void send(Connection& c, const Json& message);
    bool admitFrame(Connection& c);
    void sendError(Connection& c, std::string_view error, const std::string* sessionId = nullptr);
    // Removes c's registration; peers in a session with it get "session_end".
    void unregister(Connection& c);
    void rememberSession(Connection& c, const std::string& sessionId, const std::string& peerId);
    static void forgetSession(Connection& c, const std::string& sessionId);

    const ServerConfig& config_;
    RegistrationStore& store_;
    Now now_;
    ConnectionRateLimiter connectionRate_;
    FailureThrottle registerFailures_;
    std::size_t transports_ = 0;
    std::unordered_set<Connection*> connections_;
    std::unordered_map<std::string, Connection*> byDeviceId_;
};

}  // namespace pellory::signal
