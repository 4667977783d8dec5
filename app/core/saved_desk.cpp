/*
 * Converts address-book entries to and from JSON and derives changed copies. toJson writes the
 * normalized ID, the names and the last-connected time. fromJson reads the same members leniently,
 * filling in a default for anything missing or of the wrong type. copyWith applies only the
 * changes that are set.
 */
#include "core/saved_desk.h"

#include "core/identity.h"

namespace pellory {
namespace {

// Returns nothing when the member is absent or not a string, so a number or null in its place
// reads as missing.
std::optional<QString> stringMember(const nlohmann::ordered_json& json, const char* name) {
    const auto it = json.find(name);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// Accepts ISO-8601 with or without milliseconds and offset; the result is local time.
std::optional<QDateTime> parseDateLeniently(const QString& text) {
    // Tries ISO with milliseconds, then plain ISO, then RFC 2822; the first valid parse wins.
    QDateTime t = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs);
    if (!t.isValid()) t = QDateTime::fromString(text.trimmed(), Qt::ISODate);
    if (!t.isValid()) t = QDateTime::fromString(text.trimmed(), Qt::RFC2822Date);
    if (!t.isValid()) return std::nullopt;
    return t.toLocalTime();
}

}  // namespace

SavedDesk SavedDesk::copyWith(const Changes& c) const {
    SavedDesk out = *this;
    if (c.alias) out.alias = *c.alias;
    if (c.savedPassword) out.savedPassword = c.savedPassword;
    // Applied after savedPassword, so clearPassword wins when both are given.
    if (c.clearPassword) out.savedPassword.reset();
    if (c.lastConnected) out.lastConnected = c.lastConnected;
    if (c.requiresProofV2) out.requiresProofV2 = *c.requiresProofV2;
    if (c.isOnline) out.isOnline = *c.isOnline;
    if (c.unattendedEnabled) out.unattendedEnabled = *c.unattendedEnabled;
    return out;
}

QString SavedDesk::formattedId() const { return formatDeviceId(deviceId); }

nlohmann::ordered_json SavedDesk::toJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["deviceId"] = normalizeDeviceId(deviceId).toStdString();
    j["alias"] = alias.toStdString();
    j["platform"] = platform.toStdString();
    // An invalid time is written as null, the same as no time at all.
    if (lastConnected && lastConnected->isValid()) {
        j["lastConnected"] = lastConnected->toLocalTime().toString(Qt::ISODateWithMs).toStdString();
    } else {
        j["lastConnected"] = nullptr;
    }
    if (requiresProofV2) j["requiresProofV2"] = true;
    return j;
}

SavedDesk SavedDesk::fromJson(const nlohmann::ordered_json& json) {
    SavedDesk d;
    // A non-object such as an array, a string or null yields a default entry.
    if (!json.is_object()) return d;
    d.deviceId = normalizeDeviceId(stringMember(json, "deviceId").value_or(QString()));
    if (auto alias = stringMember(json, "alias")) d.alias = *alias;
    if (auto platform = stringMember(json, "platform")) d.platform = *platform;
    d.savedPassword = stringMember(json, "savedPassword");
    // An unparseable date leaves lastConnected empty, because parseDateLeniently then returns
    // nothing.
    if (auto when = stringMember(json, "lastConnected"))
        d.lastConnected = parseDateLeniently(*when);
    const auto v2 = json.find("requiresProofV2");
    // Only a JSON true sets it; a string "true" or the number 1 leaves it false.
    d.requiresProofV2 = v2 != json.end() && v2->is_boolean() && v2->get<bool>();
    return d;
}

}  // namespace pellory
