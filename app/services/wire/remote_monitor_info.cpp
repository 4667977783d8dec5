/*
 * Converts one monitor entry to and from its JSON object and makes altered copies. fromJson relies
 * on json_members, so absent or null members take their defaults and mistyped ones throw
 * ProtocolError.
 */
#include "services/wire/remote_monitor_info.h"

#include "services/wire/json_members.h"

namespace pellory {

nlohmann::ordered_json RemoteMonitorInfo::toJson() const {
    // ordered_json keeps insertion order, so the members always come out as index, id, name.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["index"] = index;
    json["id"] = id;
    json["name"] = name;
    return json;
}

RemoteMonitorInfo RemoteMonitorInfo::fromJson(const nlohmann::ordered_json& json) {
    RemoteMonitorInfo info;
    // A fractional index such as 1.7 truncates to 1.
    info.index = json_members::intOr(json, "index", 0);
    info.id = json_members::textOr(json, "id", "");
    info.name = json_members::textOr(json, "name", "Display");
    return info;
}

RemoteMonitorInfo RemoteMonitorInfo::withIndex(int value) const {
    // Each with* method leaves the original untouched and returns a copy with one field changed.
    RemoteMonitorInfo copy = *this;
    copy.index = value;
    return copy;
}

RemoteMonitorInfo RemoteMonitorInfo::withId(std::string value) const {
    RemoteMonitorInfo copy = *this;
    copy.id = std::move(value);
    return copy;
}

RemoteMonitorInfo RemoteMonitorInfo::withName(std::string value) const {
    RemoteMonitorInfo copy = *this;
    copy.name = std::move(value);
    return copy;
}

}  // namespace pellory
