/*
 * Checks a fast path for file chunk messages against the general JSON path. scanFileChunkText and
 * locateFileChunkText must read the usual compact "fc" shape exactly as nlohmann parsing plus
 * decodeFileMessage reads it, and must answer nullopt for anything else so that the parser
 * decides. encodeFileChunkText must produce the same bytes as the ordered_json writer. The strict
 * Base64 decoder accepts only padded standard Base64, and its in-place form, sized by
 * strictBase64DecodedSize, must agree with the allocating form.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>

#include "services/files/file_chunk_text.h"
#include "services/files/file_messages.h"

using namespace pellory;
using Json = nlohmann::ordered_json;

namespace {

// What the general path (JSON document, then the typed message) reads from
// a text: nullopt when it is not an "fc" chunk at all.
std::optional<FileChunkMessage> generalRead(const std::string& text) {
    // The third argument false turns off exceptions: malformed text yields a discarded value,
    // which is tested for next, instead of throwing.
    const Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    // decodeFileMessage yields an optional variant of message kinds, so a valid message of any
    // other kind also counts as "not a chunk" here.
    const auto message = decodeFileMessage(json);
    if (!message || !std::holds_alternative<FileChunkMessage>(*message)) return std::nullopt;
    return std::get<FileChunkMessage>(*message);
}

// The scanner's result is fixed by each case, and the general parser and the receiver's locate
// reader must both report the same id, seq and data for the same text.
TEST(FileChunkText, UsualShapesAreReadAsTheJsonParserReadsThem) {
    struct Case {
        std::string text;
        std::string id;
        std::int64_t seq;
        std::string base64;
    };
    // The cases cover an empty data string, whitespace around every token, an id with a space and
    // with punctuation, and an 18-digit seq that still fits in std::int64_t (below about 9.22e18).
    const Case cases[] = {
        {R"({"t":"fc","id":"ft-1-ab","seq":0,"data":"aGVsbG8="})", "ft-1-ab", 0, "aGVsbG8="},
        {R"({"t":"fc","id":"x","seq":7,"data":""})", "x", 7, ""},
        {" \t\r\n{ \"t\" : \"fc\" ,\n\"id\":\"a b\" , \"seq\" :\t42 ,\"data\" : \"QQ==\" } \n",
         "a b", 42, "QQ=="},
        {R"({"t":"fc","id":"~!#$%&'()*+,-./:;<=>?@[]^_`{|}","seq":999999999999999999,"data":"+/+/"})",
         "~!#$%&'()*+,-./:;<=>?@[]^_`{|}", 999999999999999999, "+/+/"},
        // Not valid Base64, but made only of its characters: the scanner
        // takes it and the decoder turns it down.
        {R"({"t":"fc","id":"t1","seq":1,"data":"a=b"})", "t1", 1, "a=b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto scanned = scanFileChunkText(c.text);
        ASSERT_TRUE(scanned.has_value());
        EXPECT_EQ(scanned->id, c.id);
        EXPECT_EQ(scanned->seq, c.seq);
        EXPECT_EQ(scanned->base64, c.base64);
        const auto general = generalRead(c.text);
        ASSERT_TRUE(general.has_value());
        EXPECT_EQ(general->id, scanned->id);
        EXPECT_EQ(general->seq, scanned->seq);
        EXPECT_EQ(general->data, std::string(scanned->base64));
        // The receiver's reader, which leaves the data's characters to the
        // strict decoder, finds the same parts.
        const auto located = locateFileChunkText(c.text);
        ASSERT_TRUE(located.has_value());
        EXPECT_EQ(located->id, scanned->id);
        EXPECT_EQ(located->seq, scanned->seq);
        EXPECT_EQ(located->base64, scanned->base64);
    }
}

// Every text here must make the scanner answer nullopt, so that only the JSON parser reads it.
// Together with the first test, this shows that seq 999999999999999999 is taken but
// 1000000000000000000 is not. Leading whitespace of space, tab, CR or LF is taken, but a form feed
// or a byte-order mark is not.
TEST(FileChunkText, AnythingUnusualIsLeftToTheJsonParser) {
    const std::string valid = R"({"t":"fc","id":"t1","seq":3,"data":"aGVsbG8="})";
    const std::string hostile[] = {
        "",
        "{}",
        "[]",
        "null",
        // other members, orders and types
        R"({"t":"fd","id":"t1","seq":3,"data":"aGVsbG8="})",
        R"({"id":"t1","t":"fc","seq":3,"data":"aGVsbG8="})",
        R"({"t":"fc","id":"t1","data":"aGVsbG8=","seq":3})",
        R"({"t":"fc","id":"t1","seq":3})",
        R"({"t":"fc","id":"t1","seq":3,"data":"aGVsbG8=","data":"QQ=="})",
        R"({"t":"fc","id":"t1","seq":3,"data":"aGVsbG8=","extra":1})",
        R"({"t":"fc","t":"fd","id":"t1","seq":3,"data":"aGVsbG8="})",
        R"({"t":"fc","id":"t1","seq":3,"data":null})",
        R"({"t":"fc","id":"t1","seq":3,"data":5})",
        R"({"t":"fc","id":"t1","seq":3,"data":["aGVsbG8="]})",
        R"({"t":"fc","id":7,"seq":3,"data":"aGVsbG8="})",
        R"({"t":"fc","id":"","seq":3,"data":"aGVsbG8="})",
        R"({"t":"fc","id":"t1","seq":"3","data":"aGVsbG8="})",
        // escapes, which the parser resolves
        R"({"t":"fc","id":"t\u0031","seq":3,"data":"aGVsbG8="})",
        R"({"t":"fc","id":"t\"1","seq":3,"data":"aGVsbG8="})",
        R"({"t":"fc","id":"t1","seq":3,"data":"aGVs\/bG8="})",
        R"({"t":"f\u0063","id":"t1","seq":3,"data":"aGVsbG8="})",
        R"({"\u0074":"fc","id":"t1","seq":3,"data":"aGVsbG8="})",
        // characters the scanner does not take in an id or in data
        "{\"t\":\"fc\",\"id\":\"t\x01\",\"seq\":3,\"data\":\"aGVsbG8=\"}",
        "{\"t\":\"fc\",\"id\":\"t\x7f\",\"seq\":3,\"data\":\"aGVsbG8=\"}",
        "{\"t\":\"fc\",\"id\":\"t\xc3\xa9\",\"seq\":3,\"data\":\"aGVsbG8=\"}",
        "{\"t\":\"fc\",\"id\":\"t\xff\",\"seq\":3,\"data\":\"aGVsbG8=\"}",
        "{\"t\":\"fc\",\"id\":\"t1\",\"seq\":3,\"data\":\"aGVs bG8=\"}",
        "{\"t\":\"fc\",\"id\":\"t1\",\"seq\":3,\"data\":\"aGVs\nbG8=\"}",
        "{\"t\":\"fc\",\"id\":\"t1\",\"seq\":3,\"data\":\"aGVs-bG8=\"}",
        std::string("{\"t\":\"fc\",\"id\":\"t1\",\"seq\":3,\"data\":\"aGVs\0bG8=\"}", 40),
        // numbers of another kind
        R"({"t":"fc","id":"t1","seq":-3,"data":"aGVsbG8="})",
        R"({"t":"fc","id":"t1","seq":-0,"data":"aGVsbG8="})",
        R"({"t":"fc","id":"t1","seq":03,"data":"aGVsbG8="})",
        R"({"t":"fc","id":"t1","seq":3.0,"data":"aGVsbG8="})",
        R"({"t":"fc","id":"t1","seq":3e2,"data":"aGVsbG8="})",
        R"({"t":"fc","id":"t1","seq":3E2,"data":"aGVsbG8="})",
        R"({"t":"fc","id":"t1","seq":1000000000000000000,"data":"aGVsbG8="})",
        R"({"t":"fc","id":"t1","seq":99999999999999999999999,"data":"aGVsbG8="})",
        R"({"t":"fc","id":"t1","seq":+3,"data":"aGVsbG8="})",
        R"({"t":"fc","id":"t1","seq":,"data":"aGVsbG8="})",
        // framing
        valid + valid,
        valid + ",",
        valid + "x",
        valid + std::string(1, '\0'),
        "\xEF\xBB\xBF" + valid,
        "\f" + valid,
        R"({"t":"fc","id":"t1","seq":3,"data":"aGVsbG8=",})",
        R"({"t":"fc","id":"t1","seq":3,"data":"aGVsbG8="]})",
        R"({"t":"fc","id":"t1","seq":3,"data":"aGVsbG8=})",
        R"({"t":"fc","id":"t1","seq":3 "data":"aGVsbG8="})",
        R"({"t":"fc" "id":"t1","seq":3,"data":"aGVsbG8="})",
        R"({'t':'fc','id':'t1','seq':3,'data':'aGVsbG8='})",
    };
    // The receiver's reader leaves the same texts to the parser: it does not
    // take them, or what it takes as data is not strict Base64.
    const auto receiverTakes = [](const std::string& text) {
        // The locate reader does not check the data's characters, so it may find parts in a text
        // like one with "aGVs-bG8=". Only a successful strict decode of that data counts as the
        // receiver taking the text.
        const auto located = locateFileChunkText(text);
        return located && decodeStrictBase64(located->base64).has_value();
    };
    for (const auto& text : hostile) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(scanFileChunkText(text).has_value());
        EXPECT_FALSE(receiverTakes(text));
    }
    // Every cut-off form of a good message.
    for (std::size_t length = 0; length < valid.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_FALSE(scanFileChunkText(valid.substr(0, length)).has_value());
        EXPECT_FALSE(receiverTakes(valid.substr(0, length)));
    }
    // The whole text passes both readers, so each refusal above comes from the change made to it
    // and not from the base message.
    EXPECT_TRUE(scanFileChunkText(valid).has_value());
    EXPECT_TRUE(receiverTakes(valid));
}

// Every combination of id, payload size and seq must give identical text from both writers, so the
// receiver can treat either output the same way.
TEST(FileChunkText, WrittenByteForByteAsTheJsonWriterWritesIt) {
    std::string bytes;
    // For example, i=0 gives 7 and i=1 gives 138. Because 131 is odd, each run of 256 consecutive
    // i covers all 256 byte values, including non-ASCII ones.
    for (int i = 0; i < 24576; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
    // The ids need JSON escapes (quote, backslash, tab, newline, a control byte), or hold valid
    // two-byte UTF-8, or hold a byte that is not valid UTF-8.
    const std::string ids[] = {"ft-1765000000000000-9f3a2b1c", "x",           "quote\" back\\slash",
                               "tab\tnew\nline\x01",           "caf\xc3\xa9", "bad \xff utf-8"};
    // Sizes 0 to 4 cover each Base64 tail: 1 byte gives 4 characters ending "==", 2 bytes end with
    // one "=", 3 have no padding, and 4 give 8 characters ending "==". 24576 = 3×8192 gives 32768
    // characters with no padding, and 24575 ends with one "=".
    const std::size_t sizes[] = {0, 1, 2, 3, 4, 24575, 24576};
    const std::int64_t seqs[] = {0, 1, 87381, 999999999999};
    for (const auto& id : ids) {
        for (const auto size : sizes) {
            for (const auto seq : seqs) {
                SCOPED_TRACE(id + " " + std::to_string(size) + " " + std::to_string(seq));
                const std::string_view part(bytes.data(), size);
                const std::string text = encodeFileChunkText(id, seq, part);
                const std::string general =
                    encodeFileMessage(FileChunkMessage{id, seq, encodeBase64(part)})
                        .dump(-1, ' ', false, Json::error_handler_t::replace);
                ASSERT_EQ(text, general);
            }
        }
    }
    // And read back by the scanner.
    const std::string text = encodeFileChunkText("ft-9", 12, bytes);
    const auto scanned = scanFileChunkText(text);
    ASSERT_TRUE(scanned.has_value());
    EXPECT_EQ(scanned->id, "ft-9");
    EXPECT_EQ(scanned->seq, 12);
    EXPECT_EQ(decodeStrictBase64(scanned->base64), bytes);
}

// A case with nullopt must be refused. The empty text decodes to no bytes, while a length that is
// not a multiple of 4, "=" anywhere but the last one or two places, three pads, whitespace, the
// URL-safe "-_", non-ASCII bytes and NUL are all refused.
TEST(StrictBase64, DecodesOnlyPaddedStandardBase64) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"", std::string()},
        {"QQ==", std::string("A")},
        {"QUI=", std::string("AB")},
        {"QUJD", std::string("ABC")},
        {"aGVsbG8=", std::string("hello")},
        {"+/+/", std::string("\xfb\xff\xbf", 3)},
        {"AAAA", std::string(3, '\0')},
        {"QQ", std::nullopt},
        {"QUJ", std::nullopt},
        {"QUJDR", std::nullopt},
        {"QQ=", std::nullopt},
        {"Q===", std::nullopt},
        {"====", std::nullopt},
        {"QQ==QUJD", std::nullopt},
        {"QU=D", std::nullopt},
        {"=QUJ", std::nullopt},
        {"QU JD", std::nullopt},
        {"QUJD\n", std::nullopt},
        {"QUJD-_==", std::nullopt},
        {"aGVs\xc3\xa9G8=", std::nullopt},
        {std::string("QU\0D", 4), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decodeStrictBase64(c.text), c.bytes);
        // The in-place form agrees, whatever the position of a fault in a
        // long text.
        if (const auto size = strictBase64DecodedSize(c.text)) {
            std::string out(*size, '?');
            EXPECT_EQ(decodeStrictBase64Into(c.text, out.data()), c.bytes.has_value());
            if (c.bytes) {
                EXPECT_EQ(out, *c.bytes);
            }
        }
    }
    std::string bytes;
    // 3000 bytes encode to 4000 Base64 characters with no padding, so the fault positions below
    // (0, 1, 2000 and 3995) all fall inside the data. Each is tried with '*', which is outside the
    // alphabet, and with '=', which is padding out of place.
    for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>(i * 7));
    const std::string good = encodeBase64(bytes);
    EXPECT_EQ(decodeStrictBase64(good), bytes);
    for (const std::size_t at :
         {std::size_t(0), std::size_t(1), good.size() / 2, good.size() - 5}) {
        std::string bad = good;
        bad[at] = '*';
        EXPECT_EQ(decodeStrictBase64(bad), std::nullopt) << at;
        bad[at] = '=';
        EXPECT_EQ(decodeStrictBase64(bad), std::nullopt) << at;
    }
}

}  // namespace
