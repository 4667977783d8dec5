#include "services/files/received_file_name.h"

#include <array>
#include <string>

#include "core/unicode_text.h"

namespace pellory {
namespace {

std::size_t utf8Length(char32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

std::size_t utf8Length(std::u32string_view s) {
    std::size_t n = 0;
    for (const char32_t c : s) n += utf8Length(c);
    return n;
}

// White space as a regular expression's "\s" sees it.
bool isSpace(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

bool isSpaceOrDot(char32_t c) { return c == '.' || isSpace(c); }

bool isReplaced(char32_t c) {
    return c <= 0x1F || c == 0x7F || c == '<' || c == '>' || c == ':' || c == '|' || c == '?' ||
           c == '*' || c == '"';
}

void trimTrailingSpacesAndDots(std::u32string& s) {
    while (!s.empty() && isSpaceOrDot(s.back())) s.pop_back();
}

bool isReservedDeviceName(std::u32string_view stem) {
    // Windows ignores trailing spaces here: "CON .txt" is the console.
    while (!stem.empty() && stem.back() == U' ') stem.remove_suffix(1);
    std::string upper;
    for (std::size_t i = 0; i < stem.size(); ++i) {
        const char32_t c = stem[i];
        // COM¹ to LPT³: Windows also reads a superscript digit as a port number.
        if (i == 3 && (c == 0xB9 || c == 0xB2 || c == 0xB3)) {
            upper.push_back(c == 0xB9 ? '1' : c == 0xB2 ? '2' : '3');
            continue;
        }
        if (c >= 0x80) return false;
        upper.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    }
    static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                               "NUL", "CONIN$", "CONOUT$"};
    for (const auto name : kPlain) {
        if (upper == name) return true;
    }
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '1' && upper[3] <= '9';
}

// Cuts `name` to at most `maxChars` characters and `maxBytes` UTF-8 bytes,
// keeping the extension (from the last ".", not the first character, at
// most 16 characters with the dot).
std::u32string shorten(const std::u32string& name, std::size_t maxChars, std::size_t maxBytes) {
    std::u32string extension;
    const auto dot = name.rfind(U'.');
    if (dot != std::u32string::npos && dot != 0 && name.size() - dot <= 16) {
        extension = name.substr(dot);
    }
    std::u32string out = name.substr(0, maxChars - extension.size());
    const std::size_t budget = maxBytes - utf8Length(extension);
    std::size_t bytes = utf8Length(out);
    while (bytes > budget) {
        bytes -= utf8Length(out.back());
        out.pop_back();
    }
    out += extension;
    return out;
}

}  // namespace

std::string sanitizeReceivedFileName(std::string_view text) {
    std::u32string name = decodeUtf8(text);
    std::erase_if(name, isHiddenFormat);

    // Only the last path component survives, whichever separator was used.
    for (char32_t& c : name) {
        if (c == U'\\') c = U'/';
    }
    if (const auto slash = name.rfind(U'/'); slash != std::u32string::npos) {
        name.erase(0, slash + 1);
    }

    for (char32_t& c : name) {
        if (isReplaced(c)) c = U'_';
    }

    std::size_t begin = 0;
    while (begin < name.size() && isSpaceOrDot(name[begin])) ++begin;
    name.erase(0, begin);
    trimTrailingSpacesAndDots(name);

    if (name.empty()) return "file.bin";

    if (isReservedDeviceName(std::u32string_view(name).substr(0, name.find(U'.')))) {
        name.insert(name.begin(), U'_');
    }

    if (name.size() > kMaxReceivedNameChars || utf8Length(name) > kMaxReceivedNameBytes) {
        name = shorten(name, kMaxReceivedNameChars, kMaxReceivedNameBytes);
        // A cut can end in a dot or space, which Windows drops from names;
        // what is left can then be a bare device name.
        trimTrailingSpacesAndDots(name);
        if (isReservedDeviceName(std::u32string_view(name).substr(0, name.find(U'.')))) {
            // Room for the prefix, or the name would be one over the limit.
            name = shorten(name, kMaxReceivedNameChars - 1, kMaxReceivedNameBytes - 1);
            trimTrailingSpacesAndDots(name);
            name.insert(name.begin(), U'_');
        }
    }

    return encodeUtf8(name);
}

}  // namespace pellory
