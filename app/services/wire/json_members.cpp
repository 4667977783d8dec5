/*
 * Reads single members of a received JSON object with type checks. Every reader goes through find,
 * which treats a missing member, a JSON null or a container that is not an object as absent. The
 * readers then throw ProtocolError through wrongType when the member has another JSON type, except
 * textIfText and isTrue, which treat such a member as absent or false.
 */
#include "services/wire/json_members.h"

#include <cmath>
#include <limits>

namespace pellory::json_members {
namespace {

using Json = nlohmann::ordered_json;

const Json* find(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Marked noreturn so that truncated, whose last statement is a call here, needs no return after
// it.
[[noreturn]] void wrongType(std::string_view key, std::string_view expected) {
    throw ProtocolError("member \"" + std::string(key) + "\" is not " + std::string(expected));
}

// Drops the fraction toward zero: 3.9 gives 3 and -3.9 gives -3. NaN gives 0, and values beyond
// the int64 range give the nearer limit.
std::int64_t saturate(double value) {
    if (std::isnan(value)) return 0;
    const double t = std::trunc(value);
    // 2^63 is exactly representable; anything at or beyond it saturates.
    if (t >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
}

int clampToInt(std::int64_t value) {
    if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

}  // namespace

std::optional<double> number(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    if (!value) return std::nullopt;
    if (!value->is_number()) wrongType(key, "a number");
    return value->get<double>();
}

double numberOr(const Json& object, std::string_view key, double fallback) {
    return number(object, key).value_or(fallback);
}

std::optional<std::int64_t> truncated(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    if (!value) return std::nullopt;
    // Unsigned JSON integers above the int64 maximum, such as 18446744073709551615, become that
    // maximum instead of wrapping to a negative value.
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::numeric_limits<std::int64_t>::max();
        }
        return static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_float()) return saturate(value->get<double>());
    wrongType(key, "a number");
}

// Truncates first and then clamps, so 5e9 reads as 2147483647 and -2.7 as -2.
int intOr(const Json& object, std::string_view key, int fallback) {
    const auto value = truncated(object, key);
    return value ? clampToInt(*value) : fallback;
}

std::int64_t int64Or(const Json& object, std::string_view key, std::int64_t fallback) {
    return truncated(object, key).value_or(fallback);
}

std::string textOr(const Json& object, std::string_view key, std::string_view fallback) {
    const Json* value = find(object, key);
    if (!value) return std::string(fallback);
    if (!value->is_string()) wrongType(key, "a text");
    return value->get<std::string>();
}

std::optional<std::string> textIfText(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

bool isTrue(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    return value && value->is_boolean() && value->get<bool>();
}

}  // namespace pellory::json_members
