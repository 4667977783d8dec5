#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "server_config.h"

namespace pellory::signal {

struct TurnCredential {
    std::string username;
    std::string credential;
};

// Time-limited TURN credentials in the TURN REST scheme that TURN servers
// accept with a shared secret: user name "<expiry unix time>:<deviceId>",
// password Base64(HMAC-SHA1(secret, user name)).
TurnCredential turnRestCredential(const std::string& sharedSecret, std::int64_t expiryUnixSeconds,
                                  const std::string& deviceId);

// The "iceServers" list announced in "registered": one STUN entry with every
// STUN URL, one TURN entry with every TURN URL and its credentials.
nlohmann::ordered_json iceServersFor(const ServerConfig& config, const std::string& deviceId,
                                     std::int64_t nowUnixSeconds);

}  // namespace pellory::signal
