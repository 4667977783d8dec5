#pragma once

#include <optional>
#include <string>

namespace remote_input {

// Strict conversions: invalid input (bad UTF-8, lone surrogates) fails.
std::optional<std::u16string> utf8ToUtf16(const std::string& text);
std::optional<std::string> utf16ToUtf8(const std::u16string& text);

// As above, with the empty string for input that fails conversion.
inline std::u16string toUtf16OrEmpty(const std::string& text) {
    return utf8ToUtf16(text).value_or(std::u16string());
}

}  // namespace remote_input
