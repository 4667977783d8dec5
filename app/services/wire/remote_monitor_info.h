#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace pellory {

// One of the host's monitors as the viewer lists it.
struct RemoteMonitorInfo {
    int index = 0;
    std::string id;
    std::string name = "Display";

    // {"index": integer, "id": text, "name": text}
    nlohmann::ordered_json toJson() const;
    // "index": any number, truncated (default 0); "id": text (default "");
    // "name": text (default "Display"). Throws ProtocolError when a member
    // has another type.
    static RemoteMonitorInfo fromJson(const nlohmann::ordered_json& json);

    RemoteMonitorInfo withIndex(int value) const;
    RemoteMonitorInfo withId(std::string value) const;
    RemoteMonitorInfo withName(std::string value) const;

    bool operator==(const RemoteMonitorInfo&) const = default;
};

}  // namespace pellory
