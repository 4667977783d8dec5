#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "log.h"
#include "redis_endpoint.h"

namespace pellory::signal {

// Limits that protect the server from misbehaving or hostile clients. The
// defaults suit a public deployment; tests shorten the time-outs.
struct Limits {
    int handshakeTimeoutMs = 10'000;  // TCP accept → WebSocket open (TLS and HTTP included)
    int registerTimeoutMs = 10'000;   // WebSocket open → accepted "register"
    int idleTimeoutMs = 45'000;       // no frame received for this long closes the connection
    std::size_t maxFrameBytes = 64 * 1024;
    int maxJsonDepth = 32;
    std::size_t sendQueueBytes = 1024 * 1024;  // queued, unsent bytes per connection
    double connectionsPerSecondPerIp = 10;
    double connectionBurstPerIp = 40;
    double messagesPerSecond = 50;  // per connection
    double messageBurst = 200;
    std::size_t maxConnections = 200'000;
    int registerFailuresBeforeLockout = 5;  // failed registrations per device ID and address
    int registerLockoutMs = 60'000;         // first lockout; doubles up to 15 minutes
    std::size_t maxPresenceIds = 200;
    std::size_t maxSessionsPerConnection = 32;
    // Distinct IDs one connection may ask the presence of per minute: a desk's
    // saved desks fit many times over; a scan of the ID space does not.
    std::size_t presenceIdsPerMinute = 1000;
    // New device IDs bound per remote address per hour: each is a database
    // write, and fresh IDs would step around the per-ID failure lockout.
    int newBindingsPerHourPerIp = 60;
    // A binding not used (registered with) for this many days is removed,
    // and the ID becomes free again.
    int unusedBindingDays = 365;
    // connect_request, the message that puts a prompt in front of a host's
    // user: per (requester, target) pair a burst, then one per interval; per
    // requester over all targets a larger burst, then one per interval.
    // The pair's burst leaves room for a user who mistypes a password a few
    // times.
    int connectBurstPerPair = 5;
    int connectIntervalMsPerPair = 5'000;
    int connectBurstPerRequester = 20;
    int connectIntervalMsPerRequester = 2'000;
};

struct TurnConfig {
    std::vector<std::string> urls;
    // Static credentials...
    std::string username;
    std::string password;
    // ...or time-limited REST credentials derived from a shared secret.
    std::string sharedSecret;
    std::int64_t credentialTtlSeconds = 24 * 3600;
};

// Several nodes sharing one Redis; off while `redis.host` is empty.
struct ClusterConfig {
    RedisEndpoint redis;
    int presenceTtlMs = 30'000;   // a dead node's desks look offline after this
    int drainTimeoutMs = 10'000;  // SIGTERM: time for desks to leave before the node stops
    bool enabled() const { return !redis.host.empty(); }
};

struct ServerConfig {
    std::string listenHost = "127.0.0.1";
    std::uint16_t listenPort = 8787;
    std::string dbPath;  // empty until resolved by the command line
    std::string tlsCertFile;
    std::string tlsKeyFile;
    std::vector<std::string> stunUrls;
    TurnConfig turn;
    Limits limits;
    ClusterConfig cluster;
    LogLevel logLevel = LogLevel::info;
};

}  // namespace pellory::signal
