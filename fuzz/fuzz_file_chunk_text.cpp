// The reader of "fc" chunk texts that skips the general JSON parser. Checked
// beyond "no crash": whatever it reads, the general parser reads the same id,
// seq and data from the same text, and the receiver's reader with the strict
// decoder takes nothing the scanner would not; the in-place Base64 decoder
// agrees with the plain one; what the chunk writer produces is read back
// unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "services/files/file_chunk_text.h"
#include "services/files/file_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Json = nlohmann::ordered_json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto scanned = pellory::scanFileChunkText(text)) {
        FUZZ_CHECK(!scanned->id.empty() && scanned->seq >= 0);
        const Json json = Json::parse(text, nullptr, false);
        FUZZ_CHECK(json.is_object());
        const auto message = pellory::decodeFileMessage(json);
        FUZZ_CHECK(message && std::holds_alternative<pellory::FileChunkMessage>(*message));
        const auto& chunk = std::get<pellory::FileChunkMessage>(*message);
        FUZZ_CHECK(chunk.id == scanned->id);
        FUZZ_CHECK(chunk.seq == scanned->seq);
        FUZZ_CHECK(chunk.data && *chunk.data == scanned->base64);
    }

    // The receiver's reader, which leaves the data's characters to the
    // strict decoder: what it takes, the scanner reads the same.
    if (const auto located = pellory::locateFileChunkText(text);
        located && pellory::decodeStrictBase64(located->base64)) {
        const auto scanned = pellory::scanFileChunkText(text);
        FUZZ_CHECK(scanned && scanned->id == located->id && scanned->seq == located->seq &&
                   scanned->base64 == located->base64);
    }

    // The text as Base64: both decoders agree, and what decodes survives a
    // round trip through the encoder.
    const auto plain = pellory::decodeStrictBase64(text);
    if (const auto decodedSize = pellory::strictBase64DecodedSize(text)) {
        std::string out(*decodedSize, '\0');
        const bool ok = pellory::decodeStrictBase64Into(text, out.data());
        FUZZ_CHECK(ok == plain.has_value());
        if (ok) FUZZ_CHECK(out == *plain);
    } else {
        FUZZ_CHECK(!plain);
    }
    if (plain) FUZZ_CHECK(pellory::decodeStrictBase64(pellory::encodeBase64(*plain)) == *plain);

    // The text as a chunk's bytes, under an id made of its first bytes.
    const std::string id(text.substr(0, text.size() % 17));
    const std::string written = pellory::encodeFileChunkText(id, std::int64_t(size) * 977, text);
    FUZZ_CHECK(written ==
               pellory::encodeFileMessage(pellory::FileChunkMessage{id, std::int64_t(size) * 977,
                                                                    pellory::encodeBase64(text)})
                   .dump(-1, ' ', false, Json::error_handler_t::replace));
    const auto back = pellory::scanFileChunkText(written);
    bool plainId = !id.empty();
    for (const char c : id) plainId = plainId && c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
    FUZZ_CHECK(back.has_value() == plainId);
    if (back) {
        FUZZ_CHECK(back->id == id && back->seq == std::int64_t(size) * 977);
        FUZZ_CHECK(pellory::decodeStrictBase64(back->base64) == std::string(text));
    }
    return 0;
}
