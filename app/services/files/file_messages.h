#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace pellory {

// The five file messages of the control channel, decoded once from JSON at
// the edge so that the transfer logic only sees typed values. Every message
// names its transfer by "id".

// "fm": a file offered by the sender.
struct FileOfferMessage {
    std::string id;
    std::string name;        // as offered ("" when absent); not yet sanitized
    std::int64_t size = -1;  // -1 when absent or not an integer
    std::string sha;         // announced hex SHA-256, "" when none
};

// "fa": the receiver accepted; the sender starts sending.
struct FileAcceptMessage {
    std::string id;
};

// "fc": one chunk.
struct FileChunkMessage {
    std::string id;
    std::int64_t seq = 0;
    // Base64 text ("" when absent); nullopt when "data" is there but not a
    // text, which the receiver treats like undecodable Base64.
    std::optional<std::string> data;
};

// "fd": end of data.
struct FileDoneMessage {
    std::string id;
    std::string sha;  // "" when absent, empty or not a text
};

// "fx": decline, cancel or failure, from either side.
struct FileCancelMessage {
    std::string id;
    std::optional<std::string> reason;  // only when it is a text
};

using FileMessage = std::variant<FileOfferMessage, FileAcceptMessage, FileChunkMessage,
                                 FileDoneMessage, FileCancelMessage>;

// Transfer ids a receiver keeps: senders make ids of under 30 characters
// ("ft-" + microseconds + "-" + 8 hex digits); anything longer is refused
// rather than stored and shown whole.
inline constexpr std::size_t kMaxTransferIdLength = 64;

// 1 to kMaxTransferIdLength printable ASCII characters (0x20 to 0x7E).
bool isValidTransferId(std::string_view id);
// Exactly 64 hexadecimal digits, in either case: the only form of a SHA-256
// announced in "fm" or "fd".
bool isSha256Hex(std::string_view text);
// Untrusted text as it may appear in a log line: at most its first 16
// bytes, anything outside printable ASCII written as \xNN, and its length.
std::string logExcerpt(std::string_view text);

// True for the "t" values this family uses: "fm", "fa", "fc", "fd", "fx".
bool isFileMessageType(std::string_view type);

// Reads one received file message. nullopt when it is not a JSON object,
// has no text "t" of this family or no non-empty text "id": such messages
// are ignored. Never throws.
std::optional<FileMessage> decodeFileMessage(const nlohmann::ordered_json& message);

// Encodes a message with its members in wire order. "sha" of an offer is
// left out when empty; "fx" always carries a reason.
nlohmann::ordered_json encodeFileMessage(const FileMessage& message);

// Standard Base64 (with padding, no line breaks, no other characters);
// nullopt when `text` is not exactly that.
std::optional<std::string> decodeStrictBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);

// The same two, writing into the caller's buffer, so a chunk is decoded
// straight into the block that is then hashed and written.
// Bytes `text` decodes to when it is strict Base64; nullopt when its length
// is not a multiple of 4.
std::optional<std::size_t> strictBase64DecodedSize(std::string_view text);
// Decodes into `out`, which holds strictBase64DecodedSize(text) bytes; false
// (with `out` partly written) when `text` is not strict Base64.
bool decodeStrictBase64Into(std::string_view text, char* out);
constexpr std::size_t base64EncodedSize(std::size_t bytes) { return (bytes + 2) / 3 * 4; }
// Writes base64EncodedSize(bytes.size()) characters to `out`.
void encodeBase64Into(std::string_view bytes, char* out);

}  // namespace pellory
