// sanitizeReceivedFileName: whatever a peer offers, the stored name is never
// empty, has no separator, control or reserved character, no leading or
// trailing dot or white space, no bidirectional or zero-width format
// character, is at most 180 characters and 240 bytes of valid UTF-8, is not
// a device name, and sanitizing it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "services/files/received_file_name.h"

namespace {

// Number of code points; -1 when the text is not valid UTF-8.
long codePoints(std::string_view s) {
    long count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) {
        const auto b = static_cast<unsigned char>(s[i]);
        const std::size_t n = b < 0x80         ? 1
                              : (b >> 5) == 6  ? 2
                              : (b >> 4) == 14 ? 3
                              : (b >> 3) == 30 ? 4
                                               : 0;
        if (n == 0 || i + n > s.size()) return -1;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return -1;
        }
        i += n;
    }
    return count;
}

// Written apart from the sanitizer: Windows ignores trailing spaces of a
// stem and reads ¹ ² ³ as port numbers.
bool isDeviceStem(std::string_view stem) {
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    std::string upper(stem);
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    for (const char* name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (upper == name) return true;
    }
    if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
    const std::string_view port = std::string_view(upper).substr(3);
    return (port.size() == 1 && port[0] >= '1' && port[0] <= '9') || port == "\xC2\xB9" ||
           port == "\xC2\xB2" || port == "\xC2\xB3";
}

// Bidirectional controls and zero-width characters, as UTF-8.
bool hasHiddenFormat(std::string_view name) {
    static const std::string_view kHidden[] = {
        "\xC2\xAD",     "\xD8\x9C",     "\xE1\xA0\x8E", "\xE2\x80\x8B", "\xE2\x80\x8E",
        "\xE2\x80\x8F", "\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD",
        "\xE2\x80\xAE", "\xE2\x81\xA0", "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8",
        "\xE2\x81\xA9", "\xEF\xBB\xBF"};
    for (const auto h : kHidden) {
        if (name.find(h) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view offered(reinterpret_cast<const char*>(data), size);
    const std::string name = pellory::sanitizeReceivedFileName(offered);
    FUZZ_CHECK(!name.empty());
    const long chars = codePoints(name);
    FUZZ_CHECK(chars > 0 && chars <= 180);
    FUZZ_CHECK(name.size() <= pellory::kMaxReceivedNameBytes);
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        FUZZ_CHECK(u >= 0x20 && u != 0x7F);
        FUZZ_CHECK(std::string_view("/\\<>:|?*\"").find(c) == std::string_view::npos);
    }
    FUZZ_CHECK(name.front() != '.' && name.front() != ' ');
    FUZZ_CHECK(name.back() != '.' && name.back() != ' ');
    FUZZ_CHECK(name != "." && name != "..");
    FUZZ_CHECK(!isDeviceStem(std::string_view(name).substr(0, name.find('.'))));
    FUZZ_CHECK(!hasHiddenFormat(name));
    FUZZ_CHECK(pellory::sanitizeReceivedFileName(name) == name);
    return 0;
}
