#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellory {

// "fc" chunk messages are nearly all of the file traffic, and a general JSON
// parser spends most of a chunk's time walking its 32 KiB Base64 string. The
// two functions here read and write the one shape every sender produces,
//   {"t":"fc","id":"<id>","seq":<n>,"data":"<Base64>"}
// directly; anything else goes through the general parser as before.

// An "fc" text of the usual shape, its parts pointing into the text.
struct FileChunkText {
    std::string_view id;      // never empty; printable ASCII without '"' or '\'
    std::int64_t seq = 0;     // 0 … 10^18 - 1
    std::string_view base64;  // only Base64 alphabet characters and '='
};

// Reads `text` when it is exactly the shape above: the members in that order
// and nothing else, JSON white space allowed between tokens, no escape
// sequences, "seq" a non-negative integer of at most 18 digits without a
// fraction or exponent. nullopt for anything else — not an error, only a
// text the caller must give to the general JSON parser, which decides. When
// it gives a value, the general parser reads the same id, seq and data.
std::optional<FileChunkText> scanFileChunkText(std::string_view text);

// Like scanFileChunkText, but the data's characters are not looked at:
// base64 is everything between its opening quote and the next '"'. For the
// receiver, which decodes the data strictly anyway and so checks every
// character once instead of twice. When that data is strict Base64,
// scanFileChunkText reads the same id, seq and data from the text; when it is
// not, the text is the general parser's, as with scanFileChunkText.
std::optional<FileChunkText> locateFileChunkText(std::string_view text);

// The "fc" text the general JSON writer would produce for these values, byte
// for byte, with `bytes` encoded as Base64 straight into it.
std::string encodeFileChunkText(std::string_view id, std::int64_t seq, std::string_view bytes);

}  // namespace pellory
