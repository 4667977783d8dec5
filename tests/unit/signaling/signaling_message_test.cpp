/*
 * Pins down the client's signaling wire format. Builders must produce compact JSON with members in
 * a fixed order. Incoming frames become envelopes that keep only fields of the expected JSON type,
 * and ICE server lists from the server are filtered down to well-formed STUN and TURN entries. Raw
 * text goes through parseSignalingFrame, which accepts only bounded JSON objects, before
 * SignalingEnvelope::fromJson picks out the fields. Parameterised suites hold one named case per
 * message or input shape, and a lambda turns each case name into the test name.
 */
#include <gtest/gtest.h>

#include <string>

#include "services/signaling/signaling_message.h"

using pellory::IceServerEntry;
using pellory::OrderedJson;
using pellory::parseIceServers;
using pellory::parseSignalingFrame;
using pellory::SignalingEnvelope;
using pellory::toWireText;

namespace {

// Parses a literal into the ordered JSON type used both for expected values and for envelope
// input.
OrderedJson j(const char* text) { return OrderedJson::parse(text); }

// The expected entry for a STUN server: URLs only, with the username and credential left empty.
IceServerEntry stunOnly(QStringList urls) { return IceServerEntry{std::move(urls), {}, {}}; }

}  // namespace

// ---------------------------------------------------------------- builders

struct BuilderCase {
    // Becomes the test name suffix, so each name must be a unique identifier.
    const char* name;
    OrderedJson built;
    std::string expected;
};

class Builders : public ::testing::TestWithParam<BuilderCase> {};

TEST_P(Builders, WriteCompactJsonWithMembersInOrder) {
    // Compares the whole text, so member order, spacing and escaping all count.
    EXPECT_EQ(toWireText(GetParam().built).toStdString(), GetParam().expected);
}

// The cases pin several rules. Spaces and tabs are stripped from device IDs, and the platform is
// always written as windows. With an empty secret and unattended access off, the secret member is
// left out. v, kdf and iter appear only when KDF parameters are given. Absent ICE candidate fields
// are written as null. Non-ASCII text stays raw UTF-8, and only the quotes are escaped.
INSTANTIATE_TEST_SUITE_P(
    AllSentMessages, Builders,
    ::testing::Values(
        BuilderCase{
            "register",
            pellory::buildRegisterMessage(" 123 456\t789 ", "Desk", true, QString(64, 'a')),
            R"({"type":"register","deviceId":"123456789","name":"Desk","platform":"windows",)"
            R"("unattendedEnabled":true,"secret":")" +
                std::string(64, 'a') + R"("})"},
        BuilderCase{
            "register_without_secret",
            pellory::buildRegisterMessage("123456789", "Desk", false, ""),
            R"({"type":"register","deviceId":"123456789","name":"Desk","platform":"windows",)"
            R"("unattendedEnabled":false})"},
        BuilderCase{"ping", pellory::buildPingMessage(), R"({"type":"ping"})"},
        BuilderCase{"presence_query",
                    pellory::buildPresenceQueryMessage({"111 222 333", "444555666"}),
                    R"({"type":"presence_query","deviceIds":["111222333","444555666"]})"},
        BuilderCase{
            "relay_with_payload",
            pellory::buildRelayMessage("connect_request", "987 654 321", "abc",
                                       pellory::connectRequestPayload(true, "balanced", false)),
            R"({"type":"connect_request","targetId":"987654321","sessionId":"abc",)"
            R"("payload":{"hasPassword":true,"quality":"balanced","showCursor":false}})"},
        BuilderCase{"relay_without_payload",
                    pellory::buildRelayMessage("session_end", "987654321", "abc"),
                    R"({"type":"session_end","targetId":"987654321","sessionId":"abc"})"},
        BuilderCase{"auth_challenge_v1", pellory::authChallengePayload("n1", "s1"),
                    R"({"nonce":"n1","salt":"s1"})"},
        BuilderCase{"auth_challenge_v2",
                    pellory::authChallengePayload("n1", "s1", pellory::AuthKdfParams{150000}),
                    R"({"nonce":"n1","salt":"s1","v":2,"kdf":"pbkdf2-sha256","iter":150000})"},
        BuilderCase{"auth_response", pellory::authResponsePayload("ff", 2),
                    R"({"proof":"ff","v":2})"},
        BuilderCase{"session_accepted", pellory::sessionAcceptedPayload(),
                    R"({"platform":"windows"})"},
        BuilderCase{"session_rejected_declined",
                    pellory::sessionRejectedPayload("Connection declined by host"),
                    R"({"reason":"Connection declined by host"})"},
        BuilderCase{
            "session_rejected_busy",
            pellory::sessionRejectedPayload("Host is busy in another session", QString("busy")),
            R"({"reason":"Host is busy in another session","code":"busy"})"},
        BuilderCase{"offer", pellory::webrtcOfferPayload("v=0\r\n", "offer"),
                    R"({"sdp":"v=0\r\n","type":"offer"})"},
        BuilderCase{"offer_restart", pellory::webrtcOfferPayload("v=0", "offer", true),
                    R"({"sdp":"v=0","type":"offer","restart":true})"},
        BuilderCase{"answer", pellory::webrtcAnswerPayload("v=0", "answer"),
                    R"({"sdp":"v=0","type":"answer"})"},
        BuilderCase{"candidate", pellory::iceCandidatePayload("candidate:1", QString("0"), 0),
                    R"({"candidate":"candidate:1","sdpMid":"0","sdpMLineIndex":0})"},
        BuilderCase{"candidate_nulls",
                    pellory::iceCandidatePayload("candidate:1", std::nullopt, std::nullopt),
                    R"({"candidate":"candidate:1","sdpMid":null,"sdpMLineIndex":null})"},
        BuilderCase{
            "unicode_name",
            pellory::buildRegisterMessage("123456789", QString::fromUtf8("Büro \"1\""), false, ""),
            "{\"type\":\"register\",\"deviceId\":\"123456789\",\"name\":\"B\xC3\xBCro "
            "\\\"1\\\"\",\"platform\":\"windows\",\"unattendedEnabled\":false}"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- envelope

TEST(SignalingEnvelope, TakesOnlyStringValuesForStringFields) {
    // A number, null or false where a string belongs leaves that field empty instead of being
    // converted. The unknown member extra is simply ignored.
    auto env = SignalingEnvelope::fromJson(
        j(R"({"type":"connect_request","fromId":123,"sessionId":"s","name":null,)"
          R"("platform":"windows","error":false,"extra":1})"));
    ASSERT_TRUE(env);
    EXPECT_EQ(env->type, "connect_request");
    EXPECT_FALSE(env->fromId) << "a numeric fromId must not match any session";
    EXPECT_EQ(env->sessionId, QString("s"));
    EXPECT_FALSE(env->name);
    EXPECT_EQ(env->platform, QString("windows"));
    EXPECT_FALSE(env->error);
    EXPECT_FALSE(env->payload);
    EXPECT_FALSE(env->statuses);
    EXPECT_FALSE(env->iceServers);
}

// An object without a string type still gives an envelope, with an empty type. A top-level array
// or string gives no envelope at all.
TEST(SignalingEnvelope, TypeIsEmptyWhenMissingOrNotAString) {
    EXPECT_EQ(SignalingEnvelope::fromJson(j(R"({"fromId":"1"})"))->type, "");
    EXPECT_EQ(SignalingEnvelope::fromJson(j(R"({"type":7})"))->type, "");
    EXPECT_FALSE(SignalingEnvelope::fromJson(j(R"([1,2])")));
    EXPECT_FALSE(SignalingEnvelope::fromJson(j(R"("text")")));
}

// payload holds the expected result, and it is empty wherever the frame's payload must be
// rejected.
struct PayloadCase {
    const char* name;
    std::string frame;
    std::optional<OrderedJson> payload;
};

class EnvelopePayload : public ::testing::TestWithParam<PayloadCase> {};

// A payload is kept when it is an object, or a string holding the JSON text of an object. Any
// other payload is dropped, and the rest of the envelope survives.
TEST_P(EnvelopePayload, ObjectOrJsonTextOfAnObject) {
    auto env = SignalingEnvelope::fromJson(OrderedJson::parse(GetParam().frame));
    ASSERT_TRUE(env);
    EXPECT_EQ(env->payload, GetParam().payload);
}

// The last case puts 100 unmatched open brackets in the payload text, and that also yields no
// payload.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvelopePayload,
    ::testing::Values(
        PayloadCase{"object", R"({"type":"x","payload":{"a":1}})", j(R"({"a":1})")},
        PayloadCase{"json_text_of_object", R"({"type":"x","payload":"{\"a\":1}"})",
                    j(R"({"a":1})")},
        PayloadCase{"json_text_of_array", R"({"type":"x","payload":"[1]"})", std::nullopt},
        PayloadCase{"text_not_json", R"({"type":"x","payload":"hello"})", std::nullopt},
        PayloadCase{"number", R"({"type":"x","payload":5})", std::nullopt},
        PayloadCase{"null", R"({"type":"x","payload":null})", std::nullopt},
        PayloadCase{"deep_json_text",
                    "{\"type\":\"x\",\"payload\":\"" + std::string(100, '[') + "\"}",
                    std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// statuses is kept only when it is a JSON object. An empty array yields none rather than an empty
// map.
TEST(SignalingEnvelope, StatusesOnlyWhenAnObject) {
    auto env = SignalingEnvelope::fromJson(
        j(R"({"type":"presence_result","statuses":{"123456789":{"online":true}}})"));
    ASSERT_TRUE(env->statuses);
    EXPECT_TRUE((*env->statuses)["123456789"]["online"].get<bool>());
    EXPECT_FALSE(
        SignalingEnvelope::fromJson(j(R"({"type":"presence_result","statuses":[]})"))->statuses);
}

// An absent iceServers member and one that is present but unusable are told apart. A member that
// is not a list gives an empty list, not a missing one.
TEST(SignalingEnvelope, IceServersPresentOnlyWhenTheMemberExists) {
    EXPECT_FALSE(SignalingEnvelope::fromJson(j(R"({"type":"registered"})"))->iceServers);
    auto notAList = SignalingEnvelope::fromJson(j(R"({"type":"registered","iceServers":"x"})"));
    ASSERT_TRUE(notAList->iceServers);
    EXPECT_TRUE(notAList->iceServers->empty());
    auto list = SignalingEnvelope::fromJson(
        j(R"({"type":"registered","iceServers":[{"urls":"stun:s:3478"}]})"));
    ASSERT_TRUE(list->iceServers);
    EXPECT_EQ(*list->iceServers, std::vector<IceServerEntry>{stunOnly({"stun:s:3478"})});
}

// ---------------------------------------------------------------- frames

struct FrameCase {
    const char* name;
    std::string text;
    bool accepted;
};

// accepted means that parseSignalingFrame returns an envelope.
class Frames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(Frames, OnlyBoundedJsonObjectsBecomeEnvelopes) {
    EXPECT_EQ(parseSignalingFrame(QString::fromStdString(GetParam().text)).has_value(),
              GetParam().accepted);
}

// The outer object counts as one level. The object plus 63 brackets is 64 levels and passes, while
// the object plus 64 brackets is 65 levels and fails. In the strings case, the escaped quote keeps
// the following braces inside the string. The oversized case carries kMaxSignalingFrameBytes of
// content plus its wrapper, so it is over the byte limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Frames,
    ::testing::Values(
        FrameCase{"object", R"({"type":"pong"})", true}, FrameCase{"empty_object", "{}", true},
        FrameCase{"array", "[]", false}, FrameCase{"string", R"("pong")", false},
        FrameCase{"not_json", "pong", false}, FrameCase{"truncated", R"({"type":"po)", false},
        FrameCase{"empty", "", false},
        FrameCase{"nesting_at_limit", "{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}",
                  true},
        FrameCase{"nesting_over_limit",
                  "{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}", false},
        FrameCase{"100k_deep", std::string(100000, '[') + std::string(100000, ']'), false},
        FrameCase{"brackets_inside_strings_do_not_count",
                  "{\"a\":\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"}",
                  true},
        FrameCase{"oversized",
                  "{\"a\":\"" + std::string(pellory::kMaxSignalingFrameBytes, 'x') + "\"}", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- ICE servers

struct IceCase {
    const char* name;
    const char* value;
    std::vector<IceServerEntry> expected;
};

class IceServers : public ::testing::TestWithParam<IceCase> {};

// parseIceServers takes the JSON value of the member directly, not a whole frame.
TEST_P(IceServers, Parse) { EXPECT_EQ(parseIceServers(j(GetParam().value)), GetParam().expected); }

// The cases pin these rules. urls wins over url. Only the lowercase schemes stun, stuns, turn and
// turns survive, and non-string URLs are dropped. STUN-only entries lose their credentials. Any
// entry with a TURN URL needs a non-empty string username and a string credential, or the whole
// entry goes, even the STUN URLs in it. Items that are not objects, and objects without usable
// URLs, are skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, IceServers,
    ::testing::Values(
        IceCase{"not_a_list", R"({"urls":"stun:a"})", {}},
        IceCase{"stun_string", R"([{"urls":"stun:a:1"}])", {stunOnly({"stun:a:1"})}},
        IceCase{"singular_url_used_when_urls_absent",
                R"([{"url":"stuns:a"}])",
                {stunOnly({"stuns:a"})}},
        IceCase{
            "urls_wins_over_url", R"([{"urls":"stun:a","url":"stun:b"}])", {stunOnly({"stun:a"})}},
        IceCase{"singular_turn_without_credentials_dropped", R"([{"url":"turn:t:3478"}])", {}},
        IceCase{"other_schemes_filtered",
                R"([{"urls":["stun:a","http://x","STUN:b",5,"turnx"]}])",
                {stunOnly({"stun:a"})}},
        IceCase{"stun_entry_drops_credentials",
                R"([{"urls":"stun:a","username":"u","credential":"p"}])",
                {stunOnly({"stun:a"})}},
        IceCase{
            "turn_with_credentials",
            R"([{"urls":["turn:t:3478?transport=udp","turns:t:5349"],"username":"u","credential":"p"}])",
            {IceServerEntry{{"turn:t:3478?transport=udp", "turns:t:5349"}, "u", "p"}}},
        IceCase{"turn_with_empty_username_dropped",
                R"([{"urls":"turn:t","username":"","credential":"p"}])",
                {}},
        IceCase{"turn_with_non_string_credential_dropped",
                R"([{"urls":"turn:t","username":"u","credential":1}])",
                {}},
        IceCase{"mixed_stun_and_turn_needs_credentials",
                R"([{"urls":["stun:a","turn:t"]},{"urls":"stun:b"}])",
                {stunOnly({"stun:b"})}},
        IceCase{"non_objects_and_no_urls_skipped",
                R"([1,"stun:a",null,{"username":"u"},{"urls":{"a":1}},{"urls":[]}])",
                {}}),
    [](const auto& info) { return std::string(info.param.name); });

// toJson writes username and credential only when they are set, and it always writes urls as an
// array.
TEST(IceServerEntry, ToJsonWritesCredentialsOnlyWhenSet) {
    EXPECT_EQ(stunOnly({"stun:a"}).toJson().dump(), R"({"urls":["stun:a"]})");
    EXPECT_EQ((IceServerEntry{{"turn:t"}, "u", "p"}).toJson().dump(),
              R"({"urls":["turn:t"],"username":"u","credential":"p"})");
}
