#pragma once

#include <cstdint>
#include <string>

#include "embedding/encodable_value.h"

namespace remote_input {

// Reads one method call's argument map with forgiving rules: arguments that
// are not a map count as an empty map, and a missing or wrongly typed value
// gives the default.
class Arguments {
public:
    // Refers to `value`, which must outlive the reader.
    explicit Arguments(const pellory::embedding::EncodableValue& value);
    Arguments(pellory::embedding::EncodableValue&&) = delete;

    // Only a bool is taken.
    bool getBool(const char* key, bool fallback) const;
    // int32 unchanged, int64 by its low 32 bits, double truncated toward
    // zero (saturated to the int32 range; NaN gives the default).
    std::int32_t getInt(const char* key, std::int32_t fallback) const;
    // double unchanged, int32/int64 converted.
    double getDouble(const char* key, double fallback) const;
    // Only a string is taken; otherwise "".
    std::string getString(const char* key) const;
    // Only a byte list is taken; otherwise null.
    const pellory::embedding::ByteList* getBytes(const char* key) const;

private:
    const pellory::embedding::EncodableValue* find(const char* key) const;
    const pellory::embedding::EncodableMap* map_;
};

}  // namespace remote_input
