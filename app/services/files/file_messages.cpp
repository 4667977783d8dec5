/*
 * Converts the file messages of the control channel between JSON and typed values, and provides
 * the checks and Base64 routines the transfer code uses on them. decodeFileMessage tolerates
 * missing or mistyped members by using defaults, and rejects only a wrong type or id.
 * encodeFileMessage is its counterpart for sending. The Base64 routines write into caller buffers
 * sized by strictBase64DecodedSize or base64EncodedSize, so a chunk can be decoded or encoded
 * without an intermediate string. strictBase64DecodedSize must be called first to size the buffer.
 */
#include "services/files/file_messages.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace pellory {
namespace {

using Json = nlohmann::ordered_json;

const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The fallback is used both when the key is absent and when its value is not a JSON string.
std::string textOr(const Json& object, const char* key, std::string fallback) {
    const Json* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : fallback;
}

// Any JSON number as an integer: fractions are cut off, values beyond the
// 64-bit range saturate. nullopt for anything that is not a number.
std::optional<std::int64_t> integerOf(const Json* value) {
    if (!value) return std::nullopt;
    // nlohmann also reports unsigned values as integers, so they are excluded here and clamped in
    // the branch below.
    if (value->is_number_integer() && !value->is_number_unsigned())
        return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (value->is_number_float()) {
        const double d = value->get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        // The bound sits just under the int64 maximum of about 9.22e18, so the cast below always
        // receives an in-range value. Doubles between 9.2e18 and that maximum saturate too.
        if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
        if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
        // Truncation goes toward zero, so 2.7 gives 2 and -2.7 gives -2.
        return static_cast<std::int64_t>(std::trunc(d));
    }
    return std::nullopt;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the 64-character alphabet maps to -1, '=' included, so padding in the wrong
// place fails decoding.
constexpr std::array<int, 256> decodeTable() {
    std::array<int, 256> table{};
    for (int& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}

}  // namespace

bool isValidTransferId(std::string_view id) {
    if (id.empty() || id.size() > kMaxTransferIdLength) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u <= 0x7E;
    });
}

bool isSha256Hex(std::string_view text) {
    if (text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// For example, the text ab followed by a newline becomes "ab\x0a" (3 bytes). Escaping quote and
// backslash keeps the excerpt unambiguous inside its own quotes.
std::string logExcerpt(std::string_view text) {
    constexpr std::size_t kShown = 16;
    constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text.substr(0, kShown)) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u <= 0x7E && c != '"' && c != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    // The ellipsis appears only when bytes were cut off. The length is always the full input size.
    out += text.size() > kShown ? "\"… (" : "\" (";
    out += std::to_string(text.size());
    out += " bytes)";
    return out;
}

bool isFileMessageType(std::string_view type) {
    return type == "fm" || type == "fa" || type == "fc" || type == "fd" || type == "fx";
}

std::optional<FileMessage> decodeFileMessage(const Json& message) {
    if (!message.is_object()) return std::nullopt;
    const Json* type = member(message, "t");
    const Json* id = member(message, "id");
    if (!type || !type->is_string() || !id || !id->is_string()) return std::nullopt;
    const auto& t = type->get_ref<const std::string&>();
    std::string transferId = id->get<std::string>();
    if (transferId.empty()) return std::nullopt;

    if (t == "fm") {
        FileOfferMessage offer;
        offer.id = std::move(transferId);
        offer.name = textOr(message, "name", "");
        // A size sent as a string, such as "12", also yields -1.
        offer.size = integerOf(member(message, "size")).value_or(-1);
        offer.sha = textOr(message, "sha", "");
        return offer;
    }
    if (t == "fa") return FileAcceptMessage{std::move(transferId)};
    if (t == "fc") {
        FileChunkMessage chunk;
        chunk.id = std::move(transferId);
        chunk.seq = integerOf(member(message, "seq")).value_or(0);
        const Json* data = member(message, "data");
        // When "data" is present but not a string, data stays nullopt, which FileChunkMessage
        // documents as undecodable.
        if (!data) {
            chunk.data = std::string();
        } else if (data->is_string()) {
            chunk.data = data->get<std::string>();
        }
        return chunk;
    }
    if (t == "fd") return FileDoneMessage{std::move(transferId), textOr(message, "sha", "")};
    if (t == "fx") {
        FileCancelMessage cancel;
        cancel.id = std::move(transferId);
        const Json* reason = member(message, "reason");
        if (reason && reason->is_string()) cancel.reason = reason->get<std::string>();
        return cancel;
    }
    return std::nullopt;
}

Json encodeFileMessage(const FileMessage& message) {
    struct Encoder {
        Json operator()(const FileOfferMessage& m) const {
            Json j{{"t", "fm"}, {"id", m.id}, {"name", m.name}, {"size", m.size}};
            if (!m.sha.empty()) j["sha"] = m.sha;
            // The version marker goes after the optional sha, so member order is stable for
            // ordered_json.
            j["v"] = 2;
            return j;
        }
        Json operator()(const FileAcceptMessage& m) const {
            return Json{{"t", "fa"}, {"id", m.id}};
        }
        Json operator()(const FileChunkMessage& m) const {
            // A nullopt data or reason is written as an empty string, so the encoded message
            // always carries the member.
            return Json{{"t", "fc"}, {"id", m.id}, {"seq", m.seq}, {"data", m.data.value_or("")}};
        }
        Json operator()(const FileDoneMessage& m) const {
            return Json{{"t", "fd"}, {"id", m.id}, {"sha", m.sha}};
        }
        Json operator()(const FileCancelMessage& m) const {
            return Json{{"t", "fx"}, {"id", m.id}, {"reason", m.reason.value_or("")}};
        }
    };
    return std::visit(Encoder{}, message);
}

std::optional<std::size_t> strictBase64DecodedSize(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return 0;
    std::size_t padding = 0;
    // Only the last two characters are looked at here. For example, "QQ==" gives 4 / 4 * 3 - 2 = 1
    // byte. A '=' elsewhere is caught by decoding, because the table maps it to -1.
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    return text.size() / 4 * 3 - padding;
}

bool decodeStrictBase64Into(std::string_view text, char* out) {
    static constexpr auto kTable = decodeTable();
    const auto size = strictBase64DecodedSize(text);
    if (!size) return false;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    // Whole groups of four; the last group is handled apart for its padding.
    const std::size_t whole = text.empty() ? 0 : text.size() - 4;
    int invalid = 0;
    std::size_t i = 0;
    for (; i < whole; i += 4) {
        const int a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]],
                  d = kTable[in[i + 3]];
        // Any -1 makes the OR negative, so the check is done once after the loop rather than per
        // group. Bytes from bad groups are still written.
        invalid |= a | b | c | d;
        const auto group = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) |
                           (std::uint32_t(c) << 6) | std::uint32_t(d);
        out[0] = static_cast<char>(group >> 16);
        out[1] = static_cast<char>(group >> 8);
        out[2] = static_cast<char>(group);
        out += 3;
    }
    if (invalid < 0) return false;
    if (text.empty()) return true;
    const std::size_t padding = text.size() / 4 * 3 - *size;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        int v = 0;
        // Padded positions contribute zero bits. For example, "TWE=" has padding 1, reads T, W and
        // E, and yields the two bytes "Ma".
        if (k < 4 - padding) {
            v = kTable[in[i + k]];
            if (v < 0) return false;
        }
        group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    out[0] = static_cast<char>(group >> 16);
    if (padding < 2) out[1] = static_cast<char>(group >> 8);
    if (padding < 1) out[2] = static_cast<char>(group);
    return true;
}

std::optional<std::string> decodeStrictBase64(std::string_view text) {
    const auto size = strictBase64DecodedSize(text);
    if (!size) return std::nullopt;
    std::string out(*size, '\0');
    if (!decodeStrictBase64Into(text, out.data())) return std::nullopt;
    return out;
}

void encodeBase64Into(std::string_view bytes, char* out) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    // Every full 3-byte group becomes four characters, 6 bits each.
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t g = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) |
                                std::uint32_t(in[i + 2]);
        out[0] = kAlphabet[(g >> 18) & 63];
        out[1] = kAlphabet[(g >> 12) & 63];
        out[2] = kAlphabet[(g >> 6) & 63];
        out[3] = kAlphabet[g & 63];
        out += 4;
    }
    // One leftover byte gives two characters plus "==", and two leftover bytes give three plus
    // "=". For example, "M" encodes as "TQ==".
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t g = std::uint32_t(in[i]) << 16;
        if (rest == 2) g |= std::uint32_t(in[i + 1]) << 8;
        out[0] = kAlphabet[(g >> 18) & 63];
        out[1] = kAlphabet[(g >> 12) & 63];
        out[2] = rest == 2 ? kAlphabet[(g >> 6) & 63] : '=';
        out[3] = '=';
    }
}

std::string encodeBase64(std::string_view bytes) {
    std::string out(base64EncodedSize(bytes.size()), '\0');
    encodeBase64Into(bytes, out.data());
    return out;
}

}  // namespace pellory
