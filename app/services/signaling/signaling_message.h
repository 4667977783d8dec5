#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellory {

// Wire JSON keeps members in the order they were written.
using OrderedJson = nlohmann::ordered_json;

// Frames beyond these limits are dropped before parsing: a hostile or broken
// server must not be able to make the client allocate without bound or
// recurse deeply (nlohmann's dump() crashes on very deep nesting).
inline constexpr std::size_t kMaxSignalingFrameBytes = 1024 * 1024;
inline constexpr int kMaxSignalingJsonDepth = 64;

// One ICE server as announced by the signaling server: "urls" plus optional
// credentials (TURN only).
struct IceServerEntry {
    QStringList urls;
    std::optional<QString> username;
    std::optional<QString> credential;

    // {"urls":[...],"username":...,"credential":...}, credentials only when set.
    OrderedJson toJson() const;
    bool operator==(const IceServerEntry&) const = default;
};

// Turns an announced "iceServers" value into entries: only stun/stuns/turn/
// turns URLs are kept, and a TURN entry without complete credentials is
// dropped.
std::vector<IceServerEntry> parseIceServers(const OrderedJson& value);

// The parsed form of any message received from the signaling server.
struct SignalingEnvelope {
    QString type;
    std::optional<QString> fromId;
    std::optional<QString> sessionId;
    std::optional<QString> name;
    std::optional<QString> platform;
    std::optional<OrderedJson> payload;   // always a JSON object when present
    std::optional<OrderedJson> statuses;  // always a JSON object when present
    std::optional<QString> error;
    std::optional<std::vector<IceServerEntry>> iceServers;

    // Builds the envelope from a decoded JSON object; nullopt when the value
    // is not an object.
    static std::optional<SignalingEnvelope> fromJson(const OrderedJson& object);
};

// Decodes text as JSON within the size and nesting limits above; nullopt for
// anything too large, too deep or not valid JSON.
std::optional<OrderedJson> parseBoundedJson(std::string_view text);

// Decodes one received text frame into an envelope; nullopt when the frame is
// too large, too deep, not JSON or not a JSON object.
std::optional<SignalingEnvelope> parseSignalingFrame(const QString& text);

// Compact JSON text of a message, ready to send as one text frame.
QString toWireText(const OrderedJson& message);

// --- Messages this program sends to the server ---

// "register": deviceId is normalized; "secret" is left out when empty.
OrderedJson buildRegisterMessage(const QString& deviceId, const QString& name,
                                 bool unattendedEnabled, const QString& secret);
OrderedJson buildPingMessage();
OrderedJson buildPresenceQueryMessage(const QStringList& deviceIds);

// Relay layout: "type", "targetId" (normalized), "sessionId", and "payload"
// only when one is given.
OrderedJson buildRelayMessage(const QString& type, const QString& targetId,
                              const QString& sessionId,
                              const std::optional<OrderedJson>& payload = std::nullopt);

// --- Payloads of relayed messages ---

OrderedJson connectRequestPayload(bool hasPassword, const QString& quality, bool showCursor);

// Version-2 credentials add "v", "kdf" and "iter" after nonce and salt.
struct AuthKdfParams {
    int iterations = 0;
};
OrderedJson authChallengePayload(const QString& nonce, const QString& salt,
                                 const std::optional<AuthKdfParams>& v2 = std::nullopt);
OrderedJson authResponsePayload(const QString& proof, int version);
OrderedJson sessionAcceptedPayload();
// "code" is left out when absent (the host's user declined).
OrderedJson sessionRejectedPayload(const QString& reason,
                                   const std::optional<QString>& code = std::nullopt);
// "restart": true is written only for an offer that restarts ICE.
OrderedJson webrtcOfferPayload(const QString& sdp, const QString& type, bool restart = false);
OrderedJson webrtcAnswerPayload(const QString& sdp, const QString& type);
// sdpMid and sdpMLineIndex are written as null when absent.
OrderedJson iceCandidatePayload(const QString& candidate, const std::optional<QString>& sdpMid,
                                const std::optional<int>& sdpMLineIndex);

}  // namespace pellory

Q_DECLARE_METATYPE(pellory::SignalingEnvelope)
