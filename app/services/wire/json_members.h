#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pellory {

// A received message had a member of the wrong JSON type. The handler of
// that one message fails; nothing else is affected.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Typed reads of one member of a received JSON object. An absent member and
// a JSON null take the default; a member of another type throws
// ProtocolError. `object` must be a JSON object.
namespace json_members {

std::optional<double> number(const nlohmann::ordered_json& object, std::string_view key);
double numberOr(const nlohmann::ordered_json& object, std::string_view key, double fallback);

// Any JSON number, truncated toward zero and saturated to the int range.
std::optional<std::int64_t> truncated(const nlohmann::ordered_json& object, std::string_view key);
int intOr(const nlohmann::ordered_json& object, std::string_view key, int fallback);
std::int64_t int64Or(const nlohmann::ordered_json& object, std::string_view key,
                     std::int64_t fallback);

std::string textOr(const nlohmann::ordered_json& object, std::string_view key,
                   std::string_view fallback);
// The member when it is a text; anything else counts as absent.
std::optional<std::string> textIfText(const nlohmann::ordered_json& object, std::string_view key);

// True only when the member is the JSON value true.
bool isTrue(const nlohmann::ordered_json& object, std::string_view key);

}  // namespace json_members
}  // namespace pellory
