/*
 * Turns LinkMessage values into compact JSON text and back. It uses ordered_json, so keys come out
 * in insertion order with "t" first. Encoding writes only the fields that belong to each type.
 * Decoding checks the size, the JSON shape and the field types, returns nullopt for anything else,
 * and keeps only the fields that the message's type uses.
 */
#include "link/link_protocol.h"

#include <nlohmann/json.hpp>

namespace pellory::webrtc::link {

namespace {

using Json = nlohmann::ordered_json;

// Link messages are tiny; refuse anything big before parsing it.
constexpr qsizetype kMaxLinkMessageBytes = 16 * 1024;

// The empty fallback is reached only for a value outside the enum.
const char* typeName(LinkMessage::Type type) {
    switch (type) {
        case LinkMessage::Type::Hello:
            return "hello";
        case LinkMessage::Type::Heartbeat:
            return "hb";
        case LinkMessage::Type::Ack:
            return "ack";
        case LinkMessage::Type::Echo:
            return "echo";
    }
    return "";
}

}  // namespace

QString encodeLinkMessage(const LinkMessage& message) {
    Json json;
    json["t"] = typeName(message.type);
    if (message.type == LinkMessage::Type::Hello) json["v"] = message.version;
    if (message.type == LinkMessage::Type::Heartbeat || message.type == LinkMessage::Type::Ack) {
        Json totals = Json::object();
        // totals starts as an object, so an empty map still emits "a":{}.
        for (const auto& [label, total] : message.consumed) totals[label.toStdString()] = total;
        json["a"] = std::move(totals);
    }
    // A stamp on a Hello or Ack message is dropped.
    if (message.stamp &&
        (message.type == LinkMessage::Type::Heartbeat || message.type == LinkMessage::Type::Echo))
        json["p"] = *message.stamp;
    return QString::fromStdString(json.dump());
}

std::optional<LinkMessage> decodeLinkMessage(const QString& text) {
    // QString::size() counts UTF-16 code units, so the limit is 16384 units of text, checked
    // before conversion.
    if (text.size() > kMaxLinkMessageBytes) return std::nullopt;
    // Passing false turns off exceptions. Malformed text yields a discarded value, which the
    // is_object test rejects.
    const Json json = Json::parse(text.toStdString(), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto t = json.find("t");
    if (t == json.end() || !t->is_string()) return std::nullopt;
    LinkMessage message;
    const std::string type = t->get<std::string>();
    if (type == "hello") {
        message.type = LinkMessage::Type::Hello;
        auto v = json.find("v");
        // Hello needs an integer "v". Its other keys are ignored.
        if (v == json.end() || !v->is_number_integer()) return std::nullopt;
        message.version = v->get<int>();
        return message;
    }
    auto p = json.find("p");
    // A "p" that is present but not an integer counts as absent: "hb" is kept without a stamp, and
    // "echo" is refused.
    const bool stamped = p != json.end() && p->is_number_integer();
    if (type == "echo") {
        if (!stamped) return std::nullopt;
        message.type = LinkMessage::Type::Echo;
        message.stamp = p->get<std::int64_t>();
        return message;
    }
    if (type == "hb") {
        message.type = LinkMessage::Type::Heartbeat;
        if (stamped) message.stamp = p->get<std::int64_t>();
    } else if (type == "ack") {
        message.type = LinkMessage::Type::Ack;
    } else {
        return std::nullopt;
    }
    // A missing "a" gives empty totals. An "a" that is not an object rejects the whole message, so
    // {"t":"ack","a":[1]} gives nullopt.
    auto a = json.find("a");
    if (a != json.end()) {
        if (!a->is_object()) return std::nullopt;
        for (const auto& [label, total] : a->items()) {
            if (!total.is_number_unsigned()) continue;  // negative or fractional: skip that entry
            message.consumed[QString::fromStdString(label)] = total.get<std::uint64_t>();
        }
    }
    return message;
}

}  // namespace pellory::webrtc::link
