/*
 * Tests MethodChannel over a MessageHub, which links an app side and a plug-in side in the same
 * process; a channel on each side with the same name forms a pair. The call helper relies on the
 * hub answering before invokeMethod returns, since it reads the captured reply right after. The
 * tests cover a call with no handler, each way a handler can answer, a result dropped unanswered,
 * a second answer ignored, calls toward the app without a reply callback, channels keyed by name,
 * undecodable bytes and a handler removed when its channel dies.
 */
#include <gtest/gtest.h>

#include <optional>

#include "embedding/message_hub.h"
#include "embedding/method_channel.h"

namespace pellory::embedding {
namespace {

using Envelope = standard_method_codec::Envelope;

struct ChannelPair : ::testing::Test {
    MessageHub hub;
    MethodChannel app{hub.appSide(), "remote_input"};
    MethodChannel native{hub.pluginSide(), "remote_input"};

    // Returns nullopt if no reply arrived before invokeMethod returned; the callback captures a
    // local by reference, so only a synchronous reply is safe here.
    std::optional<Envelope> call(const std::string& method, EncodableValue args = {}) {
        std::optional<Envelope> got;
        app.invokeMethod(method, args, [&got](const Envelope& e) { got = e; });
        return got;
    }
};

TEST_F(ChannelPair, CallWithoutHandlerIsNotImplemented) {
    auto reply = call("mouseMove");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, Envelope::Kind::notImplemented);
}

TEST_F(ChannelPair, EveryResultKindReachesTheCaller) {
    // Independent ifs, not else-if: each method name matches at most one branch, and any other
    // name, such as "dropped", leaves the result to be destroyed unanswered.
    native.setMethodCallHandler([](const MethodCall& c, std::unique_ptr<MethodResult> r) {
        if (c.method == "value") r->success(c.arguments);
        if (c.method == "null") r->success();
        if (c.method == "error") r->error("BAD", "it failed", EncodableValue(1));
        if (c.method == "missing") r->notImplemented();
        // "dropped": the result dies unanswered.
    });
    auto v = call("value", EncodableMap{{"k", ByteList{1, 2, 3}}});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->kind, Envelope::Kind::success);
    EXPECT_TRUE(v->result == EncodableValue(EncodableMap{{"k", ByteList{1, 2, 3}}}));

    auto n = call("null");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->kind, Envelope::Kind::success);
    EXPECT_TRUE(n->result.isNull());

    auto e = call("error");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Envelope::Kind::error);
    EXPECT_EQ(e->code, "BAD");
    EXPECT_EQ(e->message, "it failed");

    auto m = call("missing");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, Envelope::Kind::notImplemented);

    auto d = call("dropped");
    // Destroying an unanswered result still sends a reply, as notImplemented, so the caller is
    // never left waiting.
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, Envelope::Kind::notImplemented);
}

// The handler answers twice; the second answer is swallowed and answered() already reports true
// after the first.
TEST_F(ChannelPair, OnlyTheFirstAnswerCounts) {
    native.setMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult> r) {
        r->success(EncodableValue(1));
        r->error("late");
        EXPECT_TRUE(r->answered());
    });
    int replies = 0;
    app.invokeMethod("m", {}, [&replies](const Envelope& e) {
        ++replies;
        EXPECT_EQ(e.kind, Envelope::Kind::success);
    });
    // The reply callback ran exactly once, with the success kind.
    EXPECT_EQ(replies, 1);
}

TEST_F(ChannelPair, EventsTravelWithoutReplyHandler) {
    std::vector<std::string> seen;
    app.setMethodCallHandler([&seen](const MethodCall& c, std::unique_ptr<MethodResult> r) {
        seen.push_back(c.method);
        r->success();
    });
    // The plug-in side invokes toward the app without a reply callback; both events arrive in send
    // order with their arguments.
    native.invokeMethod("onSystemResumed", EncodableValue());
    native.invokeMethod("onHostAudioPacket", ByteList{0x50, 0x41});
    EXPECT_EQ(seen, (std::vector<std::string>{"onSystemResumed", "onHostAudioPacket"}));
}

// A handler on a channel named "other" does not receive calls sent on "remote_input", even on the
// same hub side.
TEST_F(ChannelPair, ChannelsAreKeyedByName) {
    MethodChannel other{hub.pluginSide(), "other"};
    other.setMethodCallHandler(
        [](const MethodCall&, std::unique_ptr<MethodResult> r) { r->success(EncodableValue(9)); });
    auto reply = call("x");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, Envelope::Kind::notImplemented);
}

TEST_F(ChannelPair, UndecodableCallGetsAnErrorReply) {
    native.setMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult> r) {
        ADD_FAILURE() << "handler must not see a broken call";
        r->success();
    });
    std::optional<Envelope> got;
    ByteList garbage{42, 42};
    // Raw bytes go straight to the messenger, bypassing the channel's encoder, so the handler
    // would see a call only if these bytes decoded as one.
    hub.appSide().send("remote_input", garbage.data(), garbage.size(),
                       [&got](const std::uint8_t* d, std::size_t n) {
                           got = standard_method_codec::decodeEnvelope(d, n);
                       });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, Envelope::Kind::error);
}

// The fixture's native channel shares the name but has no handler; once the temporary channel
// leaves scope its handler is gone and the same call returns notImplemented.
TEST_F(ChannelPair, DestroyedChannelRemovesItsHandler) {
    {
        MethodChannel temporary{hub.pluginSide(), "remote_input"};
        temporary.setMethodCallHandler(
            [](const MethodCall&, std::unique_ptr<MethodResult> r) { r->success(); });
        EXPECT_EQ(call("x")->kind, Envelope::Kind::success);
    }
    EXPECT_EQ(call("x")->kind, Envelope::Kind::notImplemented);
}

}  // namespace
}  // namespace pellory::embedding
