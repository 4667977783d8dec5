/*
 * Tests AppMethodChannel, whose invokeMethod returns a task that finishes from the binary reply a
 * BinaryMessenger hands back; test::TaskProbe observes whether that task is done and what it
 * yields. ScriptedMessenger either answers inside send or holds each reply until releaseAll, so
 * every reply kind is checked both when the task finishes during the call and when it finishes
 * later. A success envelope yields its value, an error envelope throws PlatformException, an empty
 * reply throws MissingPluginException and undecodable bytes throw CodecError.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "embedding_qt/app_method_channel.h"
#include "run_task.h"

namespace pellory::embedding {
namespace {

// A messenger whose replies come either at once (as from an in-process
// plug-in) or later, when the test releases them.
class ScriptedMessenger : public BinaryMessenger {
public:
    bool deferred = false;
    std::optional<ByteList> answer;  // no answer: an empty reply
    // Replies in the order send received them; one test answers them by index and out of order.
    std::vector<BinaryReply> held;

    // Channel name and payload are ignored; answer is read only when a reply is delivered, so
    // changing answer before releaseAll changes what every held call receives.
    void send(const std::string&, const std::uint8_t*, std::size_t, BinaryReply reply) override {
        if (deferred) {
            held.push_back(std::move(reply));
            return;
        }
        deliver(reply);
    }
    // Nothing in these tests sends toward the app side, so incoming handlers are dropped.
    void setMessageHandler(const std::string&, BinaryMessageHandler) override {}

    void releaseAll() {
        // Moving the held replies out first means a reply callback that sends again lands in a
        // fresh held list instead of the vector being iterated; clear leaves the moved-from vector
        // in a known empty state.
        auto replies = std::move(held);
        held.clear();
        for (auto& r : replies) deliver(r);
    }

private:
    // With no answer the reply gets a null pointer and zero size, which the channel reports as
    // MissingPluginException.
    void deliver(const BinaryReply& reply) {
        if (answer)
            reply(answer->data(), answer->size());
        else
            reply(nullptr, 0);
    }
};

// The messenger is declared before the channel, so it is built first and destroyed last, and the
// channel's pointer to it stays valid for the channel's whole life.
struct AppChannel : ::testing::Test {
    ScriptedMessenger messenger;
    AppMethodChannel channel{"remote_input"};
    AppChannel() { channel.setMessenger(&messenger); }
};

// Every call awaits its reply; under AddressSanitizer this is also the check
// that the awaiter does not release the pending reply twice.
TEST_F(AppChannel, EveryReplyKindEndsTheCallBothAtOnceAndLater) {
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "reply later" : "reply at once");
        messenger.deferred = deferred;

        messenger.answer = standard_method_codec::encodeSuccessEnvelope(EncodableValue(42));
        test::TaskProbe<EncodableValue> ok(channel.invokeMethod("mouseMove", EncodableValue(1)));
        // An immediate reply completes the task before invokeMethod returns; a deferred one leaves
        // it pending.
        EXPECT_EQ(ok.done(), !deferred);
        // When not deferred nothing is held, so this is a no-op and the ASSERT below checks the
        // immediate path.
        messenger.releaseAll();
        ASSERT_TRUE(ok.done());
        EXPECT_EQ(ok.get(), EncodableValue(42));

        messenger.answer =
            standard_method_codec::encodeErrorEnvelope("BAD", "it failed", EncodableValue());
        test::TaskProbe<EncodableValue> error(channel.invokeMethod("keyDown"));
        messenger.releaseAll();
        ASSERT_TRUE(error.done());
        try {
            error.get();
            ADD_FAILURE() << "an error reply must throw";
        } catch (const PlatformException& e) {
            EXPECT_EQ(e.code, "BAD");
            EXPECT_EQ(e.message, "it failed");
        }

        messenger.answer.reset();
        test::TaskProbe<EncodableValue> missing(channel.invokeMethod("feedAudioPcm"));
        messenger.releaseAll();
        ASSERT_TRUE(missing.done());
        EXPECT_THROW(missing.get(), MissingPluginException);

        // A lone byte that is no valid envelope, so decoding the reply fails.
        messenger.answer = ByteList{0x07};
        test::TaskProbe<EncodableValue> garbled(channel.invokeMethod("setDisplayResolution"));
        messenger.releaseAll();
        ASSERT_TRUE(garbled.done());
        EXPECT_THROW(garbled.get(), CodecError);
    }
}

// Two held calls answered in reverse order show each reply is bound to its own call, not to the
// oldest pending one.
TEST_F(AppChannel, RepliesInAnotherOrderReachTheirOwnCallers) {
    messenger.deferred = true;
    test::TaskProbe<EncodableValue> first(channel.invokeMethod("a"));
    test::TaskProbe<EncodableValue> second(channel.invokeMethod("b"));
    ASSERT_EQ(messenger.held.size(), 2u);
    auto one = standard_method_codec::encodeSuccessEnvelope(EncodableValue(1));
    auto two = standard_method_codec::encodeSuccessEnvelope(EncodableValue(2));
    // Answers the second call first; the first must stay pending until its own reply arrives.
    messenger.held[1](two.data(), two.size());
    EXPECT_FALSE(first.done());
    ASSERT_TRUE(second.done());
    messenger.held[0](one.data(), one.size());
    ASSERT_TRUE(first.done());
    EXPECT_EQ(first.get(), EncodableValue(1));
    EXPECT_EQ(second.get(), EncodableValue(2));
}

// With no messenger set, the call finishes at once, inside invokeMethod, as a missing plug-in.
TEST(AppChannelWithoutMessenger, CallsFailAsMissingPlugin) {
    AppMethodChannel channel("remote_input");
    test::TaskProbe<EncodableValue> call(channel.invokeMethod("mouseMove"));
    ASSERT_TRUE(call.done());
    EXPECT_THROW(call.get(), MissingPluginException);
}

}  // namespace
}  // namespace pellory::embedding
