/*
 * Converts between UTF-8 and UTF-16 by hand, one code point at a time. The whole conversion fails
 * on the first invalid sequence; nothing is replaced or skipped. Each direction decodes to a code
 * point, checks its range and then encodes it in the other form.
 */
#include "utf.h"

#include <cstdint>

namespace remote_input {

std::optional<std::u16string> utf8ToUtf16(const std::string& text) {
    std::u16string out;
    // Reserving by byte count is enough, since UTF-16 never needs more units than UTF-8 has bytes:
    // 1 byte gives 1 unit and 4 bytes give 2.
    out.reserve(text.size());
    std::size_t i = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    while (i < n) {
        std::uint32_t c = s[i];
        std::size_t len;
        std::uint32_t min;
        // The lead byte gives the sequence length and its payload bits. A continuation byte
        // (10xxxxxx) or 11111xxx in the lead position fails.
        if (c < 0x80) {
            len = 1;
            min = 0;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            c &= 0x1F;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            c &= 0x0F;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            c &= 0x07;
            min = 0x10000;
        } else {
            return std::nullopt;
        }
        // A sequence cut off by the end of the input fails.
        if (i + len > n) return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (s[i + k] & 0x3F);
        }
        // min rejects overlong forms: C0 80 decodes to 0, but a two-byte form must be at least
        // 0x80. Surrogate code points and values past 0x10FFFF fail too.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        if (c >= 0x10000) {
            // Splits the value into a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
            // 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i += len;
    }
    return out;
}

std::optional<std::string> utf16ToUtf8(const std::u16string& text) {
    std::string out;
    // At least one byte per unit; longer encodings grow the string as needed.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = text[i];
        // A high surrogate must be followed by a low one, and both are consumed together. A low
        // surrogate on its own fails.
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.size()) return std::nullopt;
            std::uint32_t low = text[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace remote_input
