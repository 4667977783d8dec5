#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace pellory::embedding {

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue>;
using ByteList = std::vector<std::uint8_t>;

using EncodableVariant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double,
                                      std::string, ByteList, EncodableList, EncodableMap>;

// A value that can travel over a method channel: null, bool, 32/64-bit
// integer, double, UTF-8 string, byte list, list or map. The variant is a
// member rather than a base so that the standard library's recursive
// comparison templates never see it; ordering is by kind, then by value.
class EncodableValue {
public:
    EncodableValue() = default;
    EncodableValue(std::monostate) {}
    EncodableValue(bool v) : v_(v) {}
    EncodableValue(std::int32_t v) : v_(v) {}
    EncodableValue(std::int64_t v) : v_(v) {}
    EncodableValue(double v) : v_(v) {}
    EncodableValue(std::string v) : v_(std::move(v)) {}
    // A string literal must become a string, not a bool.
    EncodableValue(const char* v) : v_(std::string(v)) {}
    EncodableValue(ByteList v) : v_(std::move(v)) {}
    EncodableValue(EncodableList v) : v_(std::move(v)) {}
    EncodableValue(EncodableMap v) : v_(std::move(v)) {}

    const EncodableVariant& variant() const { return v_; }
    std::size_t index() const { return v_.index(); }
    bool isNull() const { return std::holds_alternative<std::monostate>(v_); }

    template <typename T>
    const T* getIf() const {
        return std::get_if<T>(&v_);
    }

    friend bool operator==(const EncodableValue& a, const EncodableValue& b);
    friend bool operator!=(const EncodableValue& a, const EncodableValue& b) { return !(a == b); }
    friend bool operator<(const EncodableValue& a, const EncodableValue& b);

private:
    EncodableVariant v_;
};

}  // namespace pellory::embedding
