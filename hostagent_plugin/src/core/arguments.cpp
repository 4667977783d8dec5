/*
 * Reads typed values out of a method call's argument map. The constructor keeps a pointer to the
 * map, which is null when the value holds no map, and find looks a key up by building a string
 * EncodableValue. Each getter checks the stored alternative with getIf and returns the fallback
 * when it does not match.
 */
#include "arguments.h"

#include <cmath>
#include <limits>

namespace remote_input {

using pellory::embedding::ByteList;
using pellory::embedding::EncodableMap;
using pellory::embedding::EncodableValue;

Arguments::Arguments(const EncodableValue& value) : map_(value.getIf<EncodableMap>()) {}

const EncodableValue* Arguments::find(const char* key) const {
    if (!map_) return nullptr;
    // Keys are looked up as string values, so an entry keyed by any other type is never found.
    auto it = map_->find(EncodableValue(std::string(key)));
    return it == map_->end() ? nullptr : &it->second;
}

bool Arguments::getBool(const char* key, bool fallback) const {
    const EncodableValue* v = find(key);
    if (!v) return fallback;
    if (const bool* b = v->getIf<bool>()) return *b;
    return fallback;
}

std::int32_t Arguments::getInt(const char* key, std::int32_t fallback) const {
    const EncodableValue* v = find(key);
    if (!v) return fallback;
    if (const auto* i = v->getIf<std::int32_t>()) return *i;
    if (const auto* l = v->getIf<std::int64_t>()) {
        // Keeps only the low 32 bits as two's complement: 0x100000005 gives 5 and 0xFFFFFFFF gives
        // -1.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(*l & 0xFFFFFFFFu));
    }
    if (const auto* d = v->getIf<double>()) {
        if (std::isnan(*d)) return fallback;
        // Truncates toward zero before the range checks: -7.9 becomes -7, and 3e9 then hits the
        // upper clamp and gives 2147483647.
        double t = std::trunc(*d);
        // A double outside the int32 range cannot be converted as such.
        if (t <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
            return std::numeric_limits<std::int32_t>::min();
        }
        if (t >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
            return std::numeric_limits<std::int32_t>::max();
        }
        return static_cast<std::int32_t>(t);
    }
    return fallback;
}

double Arguments::getDouble(const char* key, double fallback) const {
    const EncodableValue* v = find(key);
    if (!v) return fallback;
    if (const auto* d = v->getIf<double>()) return *d;
    if (const auto* i = v->getIf<std::int32_t>()) return static_cast<double>(*i);
    if (const auto* l = v->getIf<std::int64_t>()) return static_cast<double>(*l);
    return fallback;
}

std::string Arguments::getString(const char* key) const {
    const EncodableValue* v = find(key);
    if (!v) return {};
    if (const auto* s = v->getIf<std::string>()) return *s;
    return {};
}

const ByteList* Arguments::getBytes(const char* key) const {
    const EncodableValue* v = find(key);
    return v ? v->getIf<ByteList>() : nullptr;
}

}  // namespace remote_input
