/*
 * Checks the shape of device IDs, secrets, session IDs and message types received on the wire, and
 * trims or lower-cases text.
 */
#include "wire_rules.h"

#include <array>

namespace pellory::signal {

bool isValidDeviceId(std::string_view id) {
    // 100000000 passes, while 012345678 and 12345678 fail. The first-digit test rejects the
    // leading zero, which the loop alone would accept.
    if (id.size() != 9 || id[0] < '1' || id[0] > '9') return false;
    for (char c : id)
        if (c < '0' || c > '9') return false;
    return true;
}

bool isValidSecret(std::string_view secret) {
    if (secret.size() != 64) return false;
    for (char c : secret) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// Only A-Z change; bytes outside ASCII pass through unchanged, so UTF-8 text is not damaged.
std::string toLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool isValidSessionId(std::string_view id) { return !id.empty() && id.size() <= 128; }

std::string truncateUtf8(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    std::size_t cut = maxBytes;
    // Step back over continuation bytes (10xxxxxx) to a character start.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut));
}

bool isRelayType(std::string_view type) {
    // A linear scan over nine entries; only an exact, case-sensitive match counts.
    static constexpr std::array<std::string_view, 9> kRelayTypes = {
        "connect_request",  "auth_challenge",   "auth_response",
        "session_accepted", "session_rejected", "webrtc_offer",
        "webrtc_answer",    "ice_candidate",    "session_end"};
    for (auto t : kRelayTypes)
        if (t == type) return true;
    return false;
}

}  // namespace pellory::signal
