/*
 * Tests standard_codec, which turns EncodableValue into bytes and back, and standard_method_codec,
 * which wraps a method call and its reply envelope around that format. Round trips cover every
 * value kind and the size boundaries; exact layouts pin the type byte, little-endian integers,
 * double padding and the three size-prefix widths. Malformed or too deeply nested input must throw
 * CodecError, and an empty envelope decodes as notImplemented. The last test pins the ordering of
 * EncodableValue that EncodableMap keys rely on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "embedding/standard_codec.h"

namespace pellory::embedding {
namespace {

struct RoundTripCase {
    const char* name;
    EncodableValue value;
};

std::string bigString(std::size_t n) { return std::string(n, 'x'); }

// 253 and 254 sit on the switch from a one-byte size to marker 254 plus uint16; 65535 and 65536
// sit on the switch to marker 255 plus uint32.
std::vector<RoundTripCase> roundTripCases() {
    return {
        {"null", EncodableValue()},
        {"true", EncodableValue(true)},
        {"false", EncodableValue(false)},
        {"int32", EncodableValue(std::int32_t{-123456})},
        {"int32 extremes", EncodableList{std::numeric_limits<std::int32_t>::min(),
                                         std::numeric_limits<std::int32_t>::max()}},
        {"int64", EncodableValue(std::int64_t{-(1LL << 40)})},
        {"double", EncodableValue(1920.7)},
        {"double negative zero and infinity",
         EncodableList{-0.0, std::numeric_limits<double>::infinity()}},
        {"string utf8", EncodableValue(std::string("é€漢 😀"))},
        {"empty string", EncodableValue(std::string())},
        {"string of 253 bytes", EncodableValue(bigString(253))},
        {"string of 254 bytes", EncodableValue(bigString(254))},
        {"string of 65535 bytes", EncodableValue(bigString(65535))},
        {"string of 65536 bytes", EncodableValue(bigString(65536))},
        {"bytes", EncodableValue(ByteList{0, 1, 2, 255})},
        {"empty bytes", EncodableValue(ByteList{})},
        {"list of mixed",
         EncodableList{EncodableValue(), true, std::int32_t{7}, 2.5, "s", ByteList{9}}},
        // A double after an odd number of bytes exercises the alignment.
        {"aligned doubles in list", EncodableList{"a", 1.5, "abc", -2.25, true, 3.0}},
        {"map", EncodableMap{{"x", 0.5}, {"y", std::int64_t{1}}, {"displayIndex", 1}}},
        {"nested", EncodableMap{{"list", EncodableList{EncodableMap{{"k", ByteList{1, 2}}}}},
                                {std::int32_t{3}, EncodableValue()}}},
    };
}

TEST(StandardCodec, RoundTripsEveryKindOfValue) {
    for (const auto& c : roundTripCases()) {
        SCOPED_TRACE(c.name);
        ByteList bytes = standard_codec::encode(c.value);
        EncodableValue back = standard_codec::decode(bytes);
        // Comparing the variant index too makes a failure show a changed kind, such as int32
        // decoded as int64, apart from a changed value.
        EXPECT_EQ(back.index(), c.value.index());
        EXPECT_TRUE(back == c.value);
    }
}

TEST(StandardCodec, UsesTheStandardByteLayout) {
    EXPECT_EQ(standard_codec::encode(EncodableValue()), (ByteList{0}));
    EXPECT_EQ(standard_codec::encode(EncodableValue(true)), (ByteList{1}));
    EXPECT_EQ(standard_codec::encode(EncodableValue(false)), (ByteList{2}));
    EXPECT_EQ(standard_codec::encode(EncodableValue(std::int32_t{0x01020304})),
              (ByteList{3, 4, 3, 2, 1}));
    EXPECT_EQ(standard_codec::encode(EncodableValue("ab")), (ByteList{7, 2, 'a', 'b'}));
    // Double: type byte, padding to 8, then the value.
    ByteList d = standard_codec::encode(EncodableValue(1.0));
    // 16 bytes: the type byte at 0, seven padding bytes so the value starts at offset 8, then
    // eight value bytes.
    ASSERT_EQ(d.size(), 16u);
    EXPECT_EQ(d[0], 6);
    // 1.0 as an IEEE 754 double is 0x3FF0000000000000, so little-endian its last byte is 0x3F.
    EXPECT_EQ(d[15], 0x3F);
    // Sizes of 254 and more: 254 + uint16, then 255 + uint32.
    ByteList s254 = standard_codec::encode(EncodableValue(bigString(254)));
    // 254 bytes: marker 254, then 254 as little-endian uint16, FE 00.
    EXPECT_EQ((ByteList(s254.begin(), s254.begin() + 4)), (ByteList{7, 254, 254, 0}));
    ByteList s65536 = standard_codec::encode(EncodableValue(bigString(65536)));
    // 65536 is 0x00010000; after marker 255 it is written as little-endian uint32, 00 00 01 00.
    EXPECT_EQ((ByteList(s65536.begin(), s65536.begin() + 6)), (ByteList{7, 255, 0, 0, 1, 0}));
}

TEST(StandardCodec, RejectsMalformedInput) {
    // Each case breaks one rule: the list case claims 65535 elements through the 254 marker with
    // none following, the map case has a key but no value, and the trailing case has a second byte
    // after a complete null.
    const std::vector<std::pair<const char*, ByteList>> cases = {
        {"empty", {}},
        {"unknown type", {99}},
        {"truncated int32", {3, 1, 2}},
        {"string longer than data", {7, 5, 'a'}},
        {"list count beyond data", {12, 254, 0xFF, 0xFF}},
        {"map missing value", {13, 1, 0}},
        {"trailing bytes", {0, 0}},
        {"huge size", {8, 255, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(standard_codec::decode(bytes.data(), bytes.size()), CodecError);
    }
}

// 100000 nested one-element lists ending in a null are well formed, yet decoding must throw, so
// the decoder caps nesting below that depth.
TEST(StandardCodec, RefusesAbsurdNesting) {
    ByteList bytes;
    for (int i = 0; i < 100000; ++i) {
        bytes.push_back(12);
        bytes.push_back(1);
    }
    bytes.push_back(0);
    EXPECT_THROW(standard_codec::decode(bytes), CodecError);
}

TEST(StandardMethodCodec, CallsAndEnvelopesRoundTrip) {
    MethodCall call{"mouseMove", EncodableMap{{"x", 0.25}}};
    ByteList bytes = standard_method_codec::encodeMethodCall(call);
    MethodCall back = standard_method_codec::decodeMethodCall(bytes.data(), bytes.size());
    EXPECT_EQ(back.method, "mouseMove");
    EXPECT_TRUE(back.arguments == call.arguments);

    using Kind = standard_method_codec::Envelope::Kind;
    ByteList ok = standard_method_codec::encodeSuccessEnvelope(EncodableValue(true));
    auto e1 = standard_method_codec::decodeEnvelope(ok.data(), ok.size());
    EXPECT_EQ(e1.kind, Kind::success);
    EXPECT_TRUE(e1.result == EncodableValue(true));

    ByteList err =
        standard_method_codec::encodeErrorEnvelope("E1", "went wrong", EncodableValue(7));
    auto e2 = standard_method_codec::decodeEnvelope(err.data(), err.size());
    EXPECT_EQ(e2.kind, Kind::error);
    EXPECT_EQ(e2.code, "E1");
    EXPECT_EQ(e2.message, "went wrong");
    EXPECT_TRUE(e2.details == EncodableValue(7));

    // An empty reply decodes to notImplemented instead of throwing.
    auto e3 = standard_method_codec::decodeEnvelope(nullptr, 0);
    EXPECT_EQ(e3.kind, Kind::notImplemented);

    ByteList bad{5};
    EXPECT_THROW(standard_method_codec::decodeEnvelope(bad.data(), bad.size()), CodecError);
    // A method call whose name is encoded as an int32 rather than a string must be rejected.
    ByteList notName = standard_codec::encode(EncodableValue(3));
    notName.push_back(0);
    EXPECT_THROW(standard_method_codec::decodeMethodCall(notName.data(), notName.size()),
                 CodecError);
}

TEST(EncodableValue, OrdersByKindThenValue) {
    // Kinds are ordered first: null before bool, and any int32 before any int64, so 5 sorts before
    // 1 here.
    EXPECT_TRUE(EncodableValue() < EncodableValue(false));
    EXPECT_TRUE(EncodableValue(std::int32_t{5}) < EncodableValue(std::int64_t{1}));
    EXPECT_TRUE(EncodableValue("a") < EncodableValue("b"));
    // Equal numbers of different kinds are not equal, so an int32 key and an int64 key stay
    // distinct in a map.
    EXPECT_FALSE(EncodableValue(std::int32_t{1}) == EncodableValue(std::int64_t{1}));
    EncodableMap m{{"b", 1}, {"a", 2}};
    // Map keys come out sorted, "a" first, whatever the insertion order.
    EXPECT_EQ(m.begin()->first, EncodableValue("a"));
}

}  // namespace
}  // namespace pellory::embedding
