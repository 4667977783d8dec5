#include "services/files/file_chunk_text.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstring>

#include "services/files/file_messages.h"

namespace pellory {
namespace {

// A cursor over the text; every step either matches and moves on or gives
// false, and the caller then leaves the text to the general parser.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    void skipSpace() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++at_;
        }
    }

    // White space, then exactly `token`.
    bool literal(std::string_view token) {
        skipSpace();
        if (text_.substr(at_, token.size()) != token) return false;
        at_ += token.size();
        return true;
    }

    // White space, then a string whose characters all pass `allowed`; gives
    // its contents (without the quotes).
    template <typename Allowed>
    std::optional<std::string_view> string(Allowed allowed) {
        skipSpace();
        if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
        const std::size_t begin = ++at_;
        while (at_ < text_.size() && allowed(static_cast<unsigned char>(text_[at_]))) ++at_;
        if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
        return text_.substr(begin, at_++ - begin);
    }

    // White space, then a non-negative JSON integer of at most 18 digits.
    std::optional<std::int64_t> smallInteger() {
        skipSpace();
        const std::size_t begin = at_;
        std::int64_t value = 0;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            // Refused before the 19th digit is added: it could overflow.
            if (at_ - begin == 18) return std::nullopt;
            value = value * 10 + (text_[at_] - '0');
            ++at_;
        }
        const std::size_t digits = at_ - begin;
        if (digits == 0 || (digits > 1 && text_[begin] == '0')) return std::nullopt;
        // A fraction or an exponent makes it a different number type.
        if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E'))
            return std::nullopt;
        return value;
    }

    // White space, then a string running to the next '"', its characters
    // unchecked (found with memchr, which looks at many bytes at a time).
    std::optional<std::string_view> anyString() {
        skipSpace();
        if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
        const std::size_t begin = ++at_;
        const void* end = std::memchr(text_.data() + begin, '"', text_.size() - begin);
        if (!end) return std::nullopt;
        at_ = std::size_t(static_cast<const char*>(end) - text_.data());
        return text_.substr(begin, at_++ - begin);
    }

    bool atEnd() {
        skipSpace();
        return at_ == text_.size();
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

bool idCharacter(unsigned char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

// A table rather than comparisons: the characters of random data would make
// every branch a coin toss.
constexpr std::array<bool, 256> base64Characters() {
    std::array<bool, 256> table{};
    for (char c :
         std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="))
        table[static_cast<unsigned char>(c)] = true;
    return table;
}

bool base64Character(unsigned char c) {
    static constexpr auto kTable = base64Characters();
    return kTable[c];
}

// The shape both readers share; `checkData` tells whether the data's
// characters are checked here.
std::optional<FileChunkText> readFileChunkText(std::string_view text, bool checkData) {
    Scanner s(text);
    FileChunkText chunk;
    if (!s.literal("{") || !s.literal("\"t\"") || !s.literal(":") || !s.literal("\"fc\"") ||
        !s.literal(",") || !s.literal("\"id\"") || !s.literal(":")) {
        return std::nullopt;
    }
    // The character tests are given as lambdas, not as the functions'
    // addresses: a lambda is inlined into the scanning loop, an address is a
    // call per character (most of a chunk's scanning time when it was one).
    const auto id = s.string([](unsigned char c) { return idCharacter(c); });
    if (!id || id->empty()) return std::nullopt;
    if (!s.literal(",") || !s.literal("\"seq\"") || !s.literal(":")) return std::nullopt;
    const auto seq = s.smallInteger();
    if (!seq) return std::nullopt;
    if (!s.literal(",") || !s.literal("\"data\"") || !s.literal(":")) return std::nullopt;
    const auto data =
        checkData ? s.string([](unsigned char c) { return base64Character(c); }) : s.anyString();
    if (!data || !s.literal("}") || !s.atEnd()) return std::nullopt;
    chunk.id = *id;
    chunk.seq = *seq;
    chunk.base64 = *data;
    return chunk;
}

}  // namespace

std::optional<FileChunkText> scanFileChunkText(std::string_view text) {
    return readFileChunkText(text, true);
}

std::optional<FileChunkText> locateFileChunkText(std::string_view text) {
    return readFileChunkText(text, false);
}

std::string encodeFileChunkText(std::string_view id, std::int64_t seq, std::string_view bytes) {
    // The id is the one part that may need JSON escapes: written as the
    // general writer writes it (invalid UTF-8 replaced, as in every message).
    const std::string idJson =
        nlohmann::ordered_json(std::string(id))
            .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    const std::string head =
        "{\"t\":\"fc\",\"id\":" + idJson + ",\"seq\":" + std::to_string(seq) + ",\"data\":\"";
    std::string text(head.size() + base64EncodedSize(bytes.size()) + 2, '\0');
    text.replace(0, head.size(), head);
    encodeBase64Into(bytes, text.data() + head.size());
    text[text.size() - 2] = '"';
    text[text.size() - 1] = '}';
    return text;
}

}  // namespace pellory
