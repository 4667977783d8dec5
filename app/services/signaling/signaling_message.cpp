/*
 * Converts between the signaling wire format and typed values. Received text frames are checked
 * for size and nesting depth, decoded with nlohmann ordered_json and mapped onto a
 * SignalingEnvelope. Builder functions assemble outgoing messages and relay payloads with their
 * members in a fixed order. Device IDs in outgoing messages have their white space removed. ICE
 * server lists are filtered by URL scheme and by complete TURN credentials, and toWireText turns
 * any built message into compact text for one frame.
 */
#include "services/signaling/signaling_message.h"

#include <QRegularExpression>

#include "jsonscan/json_nesting.h"

namespace pellory {
namespace {

// Peers expect this platform name in "register" and "session_accepted".
constexpr const char* kPlatformName = "windows";

std::string utf8(const QString& s) { return s.toStdString(); }
QString qstr(const std::string& s) { return QString::fromStdString(s); }

// Local copy of the device-ID normalization: every run of white space removed.
QString normalizedId(const QString& id) {
    // Compiled once. The Unicode option makes \s match Unicode white space too, so "123 456\t789"
    // becomes "123456789".
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"),
                                               QRegularExpression::UseUnicodePropertiesOption);
    QString out = id;
    out.remove(whiteSpace);
    return out;
}

// A missing key and a value that is not a string both give nullopt. For example, {"fromId":5}
// yields no fromId.
std::optional<QString> stringMember(const OrderedJson& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return qstr(it->get_ref<const std::string&>());
}

bool hasIceScheme(const std::string& url) {
    for (const char* scheme : {"stun:", "stuns:", "turn:", "turns:"}) {
        // rfind(scheme, 0) == 0 is a prefix test. It is case-sensitive, and the colon is part of
        // the match, so "STUN:x" and "stunx:y" are both rejected.
        if (url.rfind(scheme, 0) == 0) return true;
    }
    return false;
}

bool nonEmptyString(const OrderedJson& object, const char* key) {
    auto it = object.find(key);
    // An empty string counts the same as an absent one.
    return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

OrderedJson IceServerEntry::toJson() const {
    OrderedJson out = OrderedJson::object();
    OrderedJson list = OrderedJson::array();
    // Written as an array even when there is a single URL.
    for (const auto& url : urls) list.push_back(utf8(url));
    out["urls"] = std::move(list);
    if (username) out["username"] = utf8(*username);
    if (credential) out["credential"] = utf8(*credential);
    return out;
}

std::vector<IceServerEntry> parseIceServers(const OrderedJson& value) {
    std::vector<IceServerEntry> result;
    // A value that is not an array yields no entries, and elements that are not objects are
    // skipped.
    if (!value.is_array()) return result;
    for (const auto& element : value) {
        if (!element.is_object()) continue;
        auto source = element.find("urls");
        // "url" is consulted only when the "urls" key is missing altogether. A "urls" of the wrong
        // type yields no candidates, and the element is dropped.
        if (source == element.end()) source = element.find("url");
        if (source == element.end()) continue;

        std::vector<std::string> candidates;
        if (source->is_string()) {
            candidates.push_back(source->get<std::string>());
        } else if (source->is_array()) {
            for (const auto& u : *source) {
                // Array items that are not strings are ignored.
                if (u.is_string()) candidates.push_back(u.get<std::string>());
            }
        }

        IceServerEntry entry;
        bool hasTurn = false;
        for (const auto& url : candidates) {
            if (!hasIceScheme(url)) continue;
            entry.urls.push_back(qstr(url));
            // The "turn" prefix covers both turn: and turns:. For example,
            // ["stun:a","turn:b","http:c"] keeps stun:a and turn:b, and the entry then needs
            // credentials.
            if (url.rfind("turn", 0) == 0) hasTurn = true;
        }
        // An element with no acceptable URL produces no entry.
        if (entry.urls.isEmpty()) continue;
        if (hasTurn) {
            // The whole entry, including any STUN URLs it carries, is dropped when a TURN URL
            // lacks a username or credential.
            if (!nonEmptyString(element, "username") || !nonEmptyString(element, "credential")) {
                continue;
            }
            // Credentials are copied only for entries with a TURN URL. STUN-only entries leave
            // them unset even when the server sent them.
            entry.username = qstr(element["username"].get<std::string>());
            entry.credential = qstr(element["credential"].get<std::string>());
        }
        result.push_back(std::move(entry));
    }
    return result;
}

std::optional<SignalingEnvelope> SignalingEnvelope::fromJson(const OrderedJson& object) {
    if (!object.is_object()) return std::nullopt;
    SignalingEnvelope env;
    // A missing or non-string "type" becomes an empty type, which matches no handled message.
    env.type = stringMember(object, "type").value_or(QString());
    env.fromId = stringMember(object, "fromId");
    env.sessionId = stringMember(object, "sessionId");
    env.name = stringMember(object, "name");
    env.platform = stringMember(object, "platform");
    env.error = stringMember(object, "error");

    if (auto it = object.find("payload"); it != object.end()) {
        if (it->is_object()) {
            env.payload = *it;
        } else if (it->is_string()) {
            auto decoded = parseBoundedJson(it->get_ref<const std::string&>());
            if (decoded && decoded->is_object()) env.payload = std::move(*decoded);
        }
    }
    // A "statuses" value that is not an object is ignored.
    if (auto it = object.find("statuses"); it != object.end() && it->is_object()) {
        env.statuses = *it;
    }
    if (auto it = object.find("iceServers"); it != object.end()) {
        // Any "iceServers" key engages the optional, even when filtering leaves an empty list.
        env.iceServers = parseIceServers(*it);
    }
    return env;
}

std::optional<OrderedJson> parseBoundedJson(std::string_view text) {
    // The cheap checks come first: byte size, then a nesting scan, and only then the full parse,
    // so deep input never reaches the recursive parser.
    if (text.size() > kMaxSignalingFrameBytes) return std::nullopt;
    if (!jsonNestingWithin(text, kMaxSignalingJsonDepth)) return std::nullopt;
    // With exceptions disabled, invalid JSON comes back as a discarded value instead of throwing.
    auto value = OrderedJson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<SignalingEnvelope> parseSignalingFrame(const QString& text) {
    // Every UTF-16 unit becomes at least one UTF-8 byte: reject early without
    // converting a huge frame.
    if (static_cast<std::size_t>(text.size()) > kMaxSignalingFrameBytes) return std::nullopt;
    const QByteArray bytes = text.toUtf8();
    // The UTF-8 form can be up to three times as long as the UTF-16 count. For example, 500,000
    // CJK characters become about 1.5 MB and are rejected by the byte check.
    auto value = parseBoundedJson(std::string_view(bytes.constData(), bytes.size()));
    if (!value) return std::nullopt;
    return SignalingEnvelope::fromJson(*value);
}

QString toWireText(const OrderedJson& message) {
    // dump(-1) writes compact JSON. The replace handler substitutes U+FFFD for invalid UTF-8
    // instead of throwing.
    return qstr(message.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

OrderedJson buildRegisterMessage(const QString& deviceId, const QString& name,
                                 bool unattendedEnabled, const QString& secret) {
    OrderedJson m = OrderedJson::object();
    m["type"] = "register";
    m["deviceId"] = utf8(normalizedId(deviceId));
    m["name"] = utf8(name);
    m["platform"] = kPlatformName;
    m["unattendedEnabled"] = unattendedEnabled;
    // Left out when empty.
    if (!secret.isEmpty()) m["secret"] = utf8(secret);
    return m;
}

OrderedJson buildPingMessage() { return OrderedJson{{"type", "ping"}}; }

OrderedJson buildPresenceQueryMessage(const QStringList& deviceIds) {
    OrderedJson ids = OrderedJson::array();
    for (const auto& id : deviceIds) ids.push_back(utf8(normalizedId(id)));
    OrderedJson m = OrderedJson::object();
    m["type"] = "presence_query";
    m["deviceIds"] = std::move(ids);
    return m;
}

OrderedJson buildRelayMessage(const QString& type, const QString& targetId,
                              const QString& sessionId, const std::optional<OrderedJson>& payload) {
    OrderedJson m = OrderedJson::object();
    m["type"] = utf8(type);
    m["targetId"] = utf8(normalizedId(targetId));
    m["sessionId"] = utf8(sessionId);
    // The member is omitted entirely rather than written as null when no payload is given.
    if (payload) m["payload"] = *payload;
    return m;
}

OrderedJson connectRequestPayload(bool hasPassword, const QString& quality, bool showCursor) {
    OrderedJson p = OrderedJson::object();
    p["hasPassword"] = hasPassword;
    p["quality"] = utf8(quality);
    p["showCursor"] = showCursor;
    return p;
}

OrderedJson authChallengePayload(const QString& nonce, const QString& salt,
                                 const std::optional<AuthKdfParams>& v2) {
    OrderedJson p = OrderedJson::object();
    p["nonce"] = utf8(nonce);
    p["salt"] = utf8(salt);
    if (v2) {
        // Insertion order places "v", "kdf" and "iter" after nonce and salt. The iteration count
        // is written as given.
        p["v"] = 2;
        p["kdf"] = "pbkdf2-sha256";
        p["iter"] = v2->iterations;
    }
    return p;
}

OrderedJson authResponsePayload(const QString& proof, int version) {
    OrderedJson p = OrderedJson::object();
    p["proof"] = utf8(proof);
    p["v"] = version;
    return p;
}

OrderedJson sessionAcceptedPayload() { return OrderedJson{{"platform", kPlatformName}}; }

OrderedJson sessionRejectedPayload(const QString& reason, const std::optional<QString>& code) {
    OrderedJson p = OrderedJson::object();
    p["reason"] = utf8(reason);
    if (code) p["code"] = utf8(*code);
    return p;
}

OrderedJson webrtcOfferPayload(const QString& sdp, const QString& type, bool restart) {
    OrderedJson p = OrderedJson::object();
    p["sdp"] = utf8(sdp);
    p["type"] = utf8(type);
    // Non-restart offers carry no "restart" member at all.
    if (restart) p["restart"] = true;
    return p;
}

OrderedJson webrtcAnswerPayload(const QString& sdp, const QString& type) {
    OrderedJson p = OrderedJson::object();
    p["sdp"] = utf8(sdp);
    p["type"] = utf8(type);
    return p;
}

OrderedJson iceCandidatePayload(const QString& candidate, const std::optional<QString>& sdpMid,
                                const std::optional<int>& sdpMLineIndex) {
    OrderedJson p = OrderedJson::object();
    p["candidate"] = utf8(candidate);
    // Both members are always present, with null standing in for an absent value.
    p["sdpMid"] = sdpMid ? OrderedJson(utf8(*sdpMid)) : OrderedJson(nullptr);
    p["sdpMLineIndex"] = sdpMLineIndex ? OrderedJson(*sdpMLineIndex) : OrderedJson(nullptr);
    return p;
}

}  // namespace pellory
