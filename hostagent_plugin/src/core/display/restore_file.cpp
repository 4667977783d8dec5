#include "display/restore_file.h"

#include <cerrno>
#include <cstdlib>

namespace remote_input {

std::string formatRestoreFile(const std::vector<RestoreEntry>& entries) {
    std::string out = "[";
    bool first = true;
    for (const RestoreEntry& e : entries) {
        if (!first) out += ",";
        first = false;
        out += "{\"device\":\"";
        for (char c : e.device) {
            if (c == '\\' || c == '"') out += '\\';
            out += c;
        }
        out += "\",\"width\":" + std::to_string(e.width);
        out += ",\"height\":" + std::to_string(e.height);
        out += ",\"bpp\":" + std::to_string(e.bpp);
        out += ",\"freq\":" + std::to_string(e.freq) + "}";
    }
    out += "]";
    return out;
}

namespace {

std::uint32_t readNumber(const std::string& fields, const char* key) {
    std::size_t at = fields.find(key);
    if (at == std::string::npos) return 0;
    std::string rest = fields.substr(at + std::char_traits<char>::length(key));
    const char* start = rest.c_str();
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(start, &end, 10);
    if (end == start || errno == ERANGE) return 0;
    // Read as a signed number and kept as the unsigned value of its low bits;
    // a mode that large simply fails to apply.
    return static_cast<std::uint32_t>(static_cast<unsigned long long>(v));
}

}  // namespace

std::vector<RestoreEntry> parseRestoreFile(const std::string& text) {
    static const std::string kDeviceKey = "\"device\":\"";
    std::vector<RestoreEntry> entries;
    std::size_t pos = 0;
    while (true) {
        std::size_t at = text.find(kDeviceKey, pos);
        if (at == std::string::npos) break;
        std::size_t i = at + kDeviceKey.size();
        std::string device;
        bool closed = false;
        while (i < text.size()) {
            char c = text[i];
            if (c == '\\' && i + 1 < text.size()) {
                device += text[i + 1];
                i += 2;
                continue;
            }
            if (c == '"') {
                closed = true;
                break;
            }
            device += c;
            ++i;
        }
        if (!closed) break;
        std::size_t brace = text.find('}', i + 1);
        if (brace == std::string::npos) break;
        std::string fields = text.substr(i + 1, brace - (i + 1));
        RestoreEntry e;
        e.device = device;
        e.width = readNumber(fields, "\"width\":");
        e.height = readNumber(fields, "\"height\":");
        e.bpp = readNumber(fields, "\"bpp\":");
        e.freq = readNumber(fields, "\"freq\":");
        if (!e.device.empty() && e.width >= 320 && e.height >= 240) entries.push_back(e);
        pos = brace + 1;
    }
    return entries;
}

}  // namespace remote_input
