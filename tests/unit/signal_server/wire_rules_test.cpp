/*
 * Checks the server's small validation and formatting helpers. These are the device ID and secret
 * formats, ASCII lowercasing, a depth pre-check on raw JSON text, UTF-8 truncation on character
 * boundaries, the set of relayed message types, and the time-limited TURN credential. Each test
 * feeds in fixed inputs and compares exact results.
 */
#include <string>

#include <gtest/gtest.h>

#include "ice_config.h"
#include "jsonscan/json_nesting.h"
#include "wire_rules.h"

namespace pellory::signal {
namespace {

// A valid ID is exactly nine ASCII digits with no leading zero. The last bad input starts with a
// full-width digit, which must not count as a digit.
TEST(SignalWireRules, DeviceIds) {
    for (const char* good : {"123456789", "900000000", "100000000"})
        EXPECT_TRUE(isValidDeviceId(good)) << good;
    for (const char* bad :
         {"012345678", "12345678", "1234567890", "12345678a", "123 45678", "", "１23456789"})
        EXPECT_FALSE(isValidDeviceId(bad)) << bad;
}

// A secret is exactly 64 hex digits, and upper and lower case are both accepted.
TEST(SignalWireRules, Secrets) {
    EXPECT_TRUE(isValidSecret(std::string(64, 'f')));
    EXPECT_TRUE(isValidSecret(std::string(32, 'A') + std::string(32, '0')));
    EXPECT_FALSE(isValidSecret(std::string(63, 'f')));
    EXPECT_FALSE(isValidSecret(std::string(63, 'f') + "g"));
    EXPECT_EQ(toLowerAscii("AbC0"), "abc0");
}

TEST(SignalWireRules, NestingLimitCountsOnlyStructureOutsideStrings) {
    struct Case {
        std::string text;
        int max;
        bool within;
    };
    // Each case gives the text, the allowed depth and whether the text stays within it. Only
    // brackets and braces outside string literals raise the depth.
    const Case cases[] = {
        {R"({"a":[1,{"b":2}]})", 3, true},
        {R"({"a":[1,{"b":2}]})", 2, false},
        {R"({"a":"[[[[[[[[[["})", 1, true},
        {R"({"a":"\"[[[["})", 1, true},  // escaped quote does not end the string
        {R"({"a":"\\"}[[)", 1, false},   // escaped backslash does
        {std::string(33, '['), 32, false},
        {std::string(32, '[') + std::string(32, ']'), 32, true},
        {std::string(100'000, '['), 32, false},
        {"not json at all", 32, true},                            // left to the parser
        {std::string(4, ']') + std::string(33, '['), 32, false},  // stray closers buy nothing
    };
    // The failure message shows at most 40 characters, because some inputs are 100,000 characters
    // long.
    for (const auto& c : cases)
        EXPECT_EQ(jsonNestingWithin(c.text, c.max), c.within) << c.text.substr(0, 40);
}

TEST(SignalWireRules, Utf8TruncationKeepsWholeCharacters) {
    EXPECT_EQ(truncateUtf8("abc", 5), "abc");
    EXPECT_EQ(truncateUtf8("ab\xC3\xA9", 3), "ab");  // é is two bytes
    // Two three-byte characters cut to 4 bytes keep only the first one, since the second would be
    // split.
    EXPECT_EQ(truncateUtf8("\xE2\x82\xAC\xE2\x82\xAC", 4), "\xE2\x82\xAC");
}

TEST(SignalWireRules, OnlySessionMessagesAreRelayed) {
    for (const char* t :
         {"connect_request", "auth_challenge", "auth_response", "session_accepted",
          "session_rejected", "webrtc_offer", "webrtc_answer", "ice_candidate", "session_end"})
        EXPECT_TRUE(isRelayType(t)) << t;
    for (const char* t : {"register", "registered", "replaced", "error", "ping", "pong",
                          "presence_query", "presence_result", "peer_offline", ""})
        EXPECT_FALSE(isRelayType(t)) << t;
}

TEST(SignalWireRules, TurnRestCredentialMatchesKnownAnswer) {
    // echo -n "1700000000:123456789" | openssl dgst -sha1 -hmac north -binary | base64
    const auto c = turnRestCredential("north", 1700000000, "123456789");
    // The username is the timestamp and the device ID joined by a colon, and the credential is
    // compared against the value from the command above.
    EXPECT_EQ(c.username, "1700000000:123456789");
    EXPECT_EQ(c.credential, "uBuMPLiWMwNR1V7xUVDofPmDDJQ=");
}

}  // namespace
}  // namespace pellory::signal
