/*
 * Builds the ICE server list sent to one device: one STUN entry when any STUN URLs are configured,
 * and one TURN entry when any TURN URLs are. The TURN entry carries either the configured fixed
 * user name and password or, when a shared secret is set, a credential that expires and is derived
 * with HMAC-SHA1 from the secret.
 */
#include "ice_config.h"

#include <stdexcept>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace pellory::signal {

TurnCredential turnRestCredential(const std::string& sharedSecret, std::int64_t expiryUnixSeconds,
                                  const std::string& deviceId) {
    TurnCredential out;
    out.username = std::to_string(expiryUnixSeconds) + ":" + deviceId;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    if (!HMAC(EVP_sha1(), sharedSecret.data(), static_cast<int>(sharedSecret.size()),
              reinterpret_cast<const unsigned char*>(out.username.data()), out.username.size(), mac,
              &macLength))
        throw std::runtime_error("HMAC-SHA1 failed");
    // Base64 needs 4 characters per 3 bytes, rounded up, plus one for the NUL that EVP_EncodeBlock
    // appends; a 20-byte SHA-1 gives 29 bytes of room and 28 written.
    std::vector<unsigned char> base64(4 * ((macLength + 2) / 3) + 1);
    const int written = EVP_EncodeBlock(base64.data(), mac, static_cast<int>(macLength));
    out.credential.assign(reinterpret_cast<const char*>(base64.data()),
                          static_cast<std::size_t>(written));
    return out;
}

nlohmann::ordered_json iceServersFor(const ServerConfig& config, const std::string& deviceId,
                                     std::int64_t nowUnixSeconds) {
    auto list = nlohmann::ordered_json::array();
    if (!config.stunUrls.empty()) list.push_back({{"urls", config.stunUrls}});
    const TurnConfig& turn = config.turn;
    if (!turn.urls.empty()) {
        TurnCredential credential{turn.username, turn.password};
        // A shared secret takes precedence over the fixed user name and password.
        if (!turn.sharedSecret.empty())
            credential = turnRestCredential(turn.sharedSecret,
                                            nowUnixSeconds + turn.credentialTtlSeconds, deviceId);
        list.push_back({{"urls", turn.urls},
                        {"username", credential.username},
                        {"credential", credential.credential}});
    }
    return list;
}

}  // namespace pellory::signal
