/*
 * Checks the compact JSON form of link messages: encodeLinkMessage writes "t" for the type, "v"
 * for the version, "a" for the per-channel consumed totals and "p" for the stamp, each only when
 * it applies. decodeLinkMessage returns an empty result for anything malformed. It tolerates bad
 * totals and bad heartbeat stamps, but not a bad type, a bad version or a bad echo stamp.
 */
#include "link/link_protocol.h"

#include <gtest/gtest.h>

namespace pellory::webrtc::link {
namespace {

TEST(LinkProtocol, MessagesRoundTripInTheirCompactForm) {
    LinkMessage hello{LinkMessage::Type::Hello, kLinkProtocolVersion, {}};
    EXPECT_EQ(encodeLinkMessage(hello), R"({"t":"hello","v":1})");
    // Totals map channel labels to byte counts under "a"; a heartbeat with version 0 writes no "v"
    // at all.
    LinkMessage hb{LinkMessage::Type::Heartbeat, 0, {{"pel-control", 123456}, {"pel-events", 7}}};
    EXPECT_EQ(encodeLinkMessage(hb), R"({"t":"hb","a":{"pel-control":123456,"pel-events":7}})");
    // A total of 2^64 - 1 checks that the round trip keeps the full unsigned 64-bit range, since
    // the comparison below demands exact equality.
    LinkMessage ack{LinkMessage::Type::Ack, 0, {{"pel-control", 18446744073709551615ull}}};
    for (const auto& m : {hello, hb, ack}) {
        auto back = decodeLinkMessage(encodeLinkMessage(m));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->type, m.type);
        EXPECT_EQ(back->version, m.version);
        EXPECT_EQ(back->consumed, m.consumed);
    }
}

TEST(LinkProtocol, RejectsWhatIsNotALinkMessage) {
    // Covers non-objects, a missing or non-string type, an unknown type, a hello without a numeric
    // version, totals that are not an object, and cut-off JSON.
    for (const char* text :
         {"", "null", "[]", "{}", R"({"t":1})", R"({"t":"mm","x":0.5})", R"({"t":"hello"})",
          R"({"t":"hello","v":"1"})", R"({"t":"hb","a":[]})", "{\"t\":\"hb\"", "not json"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decodeLinkMessage(QString::fromUtf8(text)));
    }
    // Padding alone makes this fail: the same heartbeat without the 20000 leading spaces decodes
    // in the next test, so input this long is refused outright.
    EXPECT_FALSE(decodeLinkMessage(QString(20000, QLatin1Char(' ')) + R"({"t":"hb"})"));
}

TEST(LinkProtocol, SkipsTotalsThatAreNotByteCounts) {
    // Negative, fractional and string totals are dropped one by one while the message itself still
    // decodes; only "d", a non-negative integer, remains.
    auto m = decodeLinkMessage(R"({"t":"ack","a":{"a":-5,"b":1.5,"c":"9","d":42}})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->consumed, (ConsumedTotals{{"d", 42}}));
    auto empty = decodeLinkMessage(R"({"t":"hb"})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->consumed.empty());
}

TEST(LinkProtocol, HeartbeatStampsAndEchoesCarryTheSendersClock) {
    // The fourth field is the stamp, a millisecond value on the sender's clock, written as "p"
    // after the totals.
    LinkMessage hb{LinkMessage::Type::Heartbeat, 0, {{"pel-control", 3}}, 1'700'000'123'456};
    EXPECT_EQ(encodeLinkMessage(hb), R"({"t":"hb","a":{"pel-control":3},"p":1700000123456})");
    // A negative stamp is carried as is, and an echo with no totals omits "a".
    LinkMessage echo{LinkMessage::Type::Echo, 0, {}, -5};
    EXPECT_EQ(encodeLinkMessage(echo), R"({"t":"echo","p":-5})");
    for (const auto& m : {hb, echo}) {
        auto back = decodeLinkMessage(encodeLinkMessage(m));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->type, m.type);
        EXPECT_EQ(back->stamp, m.stamp);
        EXPECT_EQ(back->consumed, m.consumed);
    }
    // A heartbeat from a peer that does not ask for an echo, or asks oddly.
    for (const char* text :
         {R"({"t":"hb","a":{}})", R"({"t":"hb","p":"12"})", R"({"t":"hb","p":1.5})"}) {
        // A missing, string or fractional stamp still yields a heartbeat, only without a stamp.
        auto m = decodeLinkMessage(QString::fromUtf8(text));
        ASSERT_TRUE(m) << text;
        EXPECT_FALSE(m->stamp) << text;
    }
    // An echo without a stamp means nothing.
    for (const char* text : {R"({"t":"echo"})", R"({"t":"echo","p":"1"})"})
        EXPECT_FALSE(decodeLinkMessage(QString::fromUtf8(text))) << text;
}

}  // namespace
}  // namespace pellory::webrtc::link
