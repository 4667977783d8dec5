/*
 * Tests EmbeddingHost together with PluginRegistrar: the host hands out one C registrar ref per
 * plug-in name, PluginRegistrarManager maps each ref to a single C++ registrar, and a plug-in
 * added to it opens channels on the registrar's messenger and registers top-level window
 * delegates. The host routes app calls to those channels and offers window messages to the
 * delegates in registration order until one returns a value. destroyRegistrars destroys the
 * plug-ins, which takes their delegates and handlers with them. A host with a main-thread
 * dispatcher also lets a registrar post window messages from another thread to run later on the Qt
 * thread.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include <QObject>
#include <QTest>
#include <QThread>

#include "embedding/embedding_host.h"
#include "embedding/method_channel.h"
#include "embedding/plugin_registrar.h"
#include "embedding_qt/main_thread_dispatcher.h"

namespace pellory::embedding {
namespace {

using Envelope = standard_method_codec::Envelope;

// A plug-in built only on the C boundary, as a separately compiled library
// would be.
class EchoPlugin : public Plugin {
public:
    // Opens an "echo" channel on the registrar's messenger and registers one window delegate,
    // keeping its id so the destructor can remove it.
    EchoPlugin(PluginRegistrar& registrar, int* destroyed)
        : registrar_(registrar), channel_(registrar.messenger(), "echo"), destroyed_(destroyed) {
        channel_.setMethodCallHandler([this](const MethodCall& c, std::unique_ptr<MethodResult> r) {
            if (c.method == "echo") {
                r->success(c.arguments);
                // Calls back to the app from inside its own handler, so the event has already
                // reached the app when the caller sees the reply.
                channel_.invokeMethod("onEcho", c.arguments);
            } else {
                r->notImplemented();
            }
        });
        delegateId_ = registrar.registerTopLevelWindowProcDelegate(
            [](void*, std::uint32_t message, std::uintptr_t,
               std::intptr_t lparam) -> std::optional<std::intptr_t> {
                // Only message 0x10 is answered, with lparam doubled; nullopt lets the next
                // delegate try.
                if (message == 0x10) return lparam * 2;
                return std::nullopt;
            });
    }
    // Counting destructions lets the test check the plug-in is destroyed exactly once, by
    // destroyRegistrars and not again when the host goes.
    ~EchoPlugin() override {
        registrar_.unregisterTopLevelWindowProcDelegate(delegateId_);
        ++*destroyed_;
    }

private:
    PluginRegistrar& registrar_;
    MethodChannel channel_;
    int* destroyed_;
    // -1 until the constructor stores the id returned by registration.
    int delegateId_ = -1;
};

TEST(EmbeddingHost, PluginAnswersThroughTheCBoundary) {
    int destroyed = 0;
    // The opaque pointer is only passed through; it comes back as the ref's view_window.
    auto host = std::make_unique<EmbeddingHost>(reinterpret_cast<void*>(0x1234));
    PelloryPluginRegistrarRef ref = host->registrarForPlugin("Echo");
    // Asking again for the same name yields the same ref, and below the same ref yields the same
    // registrar object.
    EXPECT_EQ(ref, host->registrarForPlugin("Echo"));
    EXPECT_EQ(ref->view_window, reinterpret_cast<void*>(0x1234));

    PluginRegistrar& registrar = PluginRegistrarManager::instance().registrarFor(ref);
    EXPECT_EQ(&registrar, &PluginRegistrarManager::instance().registrarFor(ref));
    registrar.addPlugin(std::make_unique<EchoPlugin>(registrar, &destroyed));

    // Held in a unique_ptr so the app channel can be destroyed before the host at the end.
    auto appChannel = std::make_unique<MethodChannel>(host->appMessenger(), "echo");
    MethodChannel& app = *appChannel;
    std::vector<EncodableValue> events;
    app.setMethodCallHandler([&events](const MethodCall& c, std::unique_ptr<MethodResult> r) {
        events.push_back(c.arguments);
        r->success();
    });

    std::optional<Envelope> reply;
    // UTF-8 text and 2^40 as int64 check that both survive the trip through the C boundary and
    // back.
    const EncodableValue payload = EncodableMap{{"text", "é€漢"}, {"n", std::int64_t{1} << 40}};
    app.invokeMethod("echo", payload, [&reply](const Envelope& e) { reply = e; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, Envelope::Kind::success);
    EXPECT_TRUE(reply->result == payload);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0] == payload);

    reply.reset();
    app.invokeMethod("other", {}, [&reply](const Envelope& e) { reply = e; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, Envelope::Kind::notImplemented);

    // 21 doubled by the plug-in's delegate gives 42.
    EXPECT_EQ(host->handleTopLevelWindowMessage(nullptr, 0x10, 0, 21),
              std::optional<std::intptr_t>(42));
    // No delegate answers 0x11, so the host reports nullopt.
    EXPECT_EQ(host->handleTopLevelWindowMessage(nullptr, 0x11, 0, 21), std::nullopt);

    host->destroyRegistrars();
    EXPECT_EQ(destroyed, 1);
    // The delegate went with the plug-in, and so did the channel's handler.
    EXPECT_EQ(host->handleTopLevelWindowMessage(nullptr, 0x10, 0, 21), std::nullopt);
    reply.reset();
    app.invokeMethod("echo", payload, [&reply](const Envelope& e) { reply = e; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, Envelope::Kind::notImplemented);
    // The app channel goes before the host, and the count staying at 1 shows host destruction did
    // not destroy the plug-in a second time.
    appChannel.reset();
    host.reset();
    EXPECT_EQ(destroyed, 1);
}

// Delegates are asked in registration order and the first non-empty answer stops the search; a
// returned 0 counts as an answer, so the third never runs.
TEST(EmbeddingHost, FirstDelegateThatAnswersWins) {
    EmbeddingHost host;
    PelloryPluginRegistrarRef a = host.registrarForPlugin("A");
    PluginRegistrar& ra = PluginRegistrarManager::instance().registrarFor(a);
    std::vector<int> calls;
    int first = ra.registerTopLevelWindowProcDelegate(
        [&calls](void*, std::uint32_t, std::uintptr_t,
                 std::intptr_t) -> std::optional<std::intptr_t> {
            calls.push_back(1);
            return std::nullopt;
        });
    ra.registerTopLevelWindowProcDelegate([&calls](void*, std::uint32_t, std::uintptr_t,
                                                   std::intptr_t) -> std::optional<std::intptr_t> {
        calls.push_back(2);
        return 0;
    });
    ra.registerTopLevelWindowProcDelegate([&calls](void*, std::uint32_t, std::uintptr_t,
                                                   std::intptr_t) -> std::optional<std::intptr_t> {
        calls.push_back(3);
        return 5;
    });
    EXPECT_EQ(host.handleTopLevelWindowMessage(nullptr, 1, 0, 0), std::optional<std::intptr_t>(0));
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    // After removing the first delegate only the second runs; it answers, so the third is still
    // skipped.
    ra.unregisterTopLevelWindowProcDelegate(first);
    calls.clear();
    host.handleTopLevelWindowMessage(nullptr, 1, 0, 0);
    EXPECT_EQ(calls, (std::vector<int>{2}));
}

}  // namespace
}  // namespace pellory::embedding

namespace pellory::embedding {
namespace {

// A message a plug-in posts from its own thread reaches the window delegates
// on the Qt thread, in order; a host without a dispatcher refuses the post.
TEST(RegistrarPost, PostedWindowMessagesRunOnTheQtThread) {
    QObject context;
    // The dispatcher posts work to the thread of context, which is the test's own thread.
    EmbeddingHost host(nullptr, mainThreadDispatcher(&context));
    PluginRegistrar registrar(host.registrarForPlugin("poster"));
    EXPECT_TRUE(registrar.queuesWindowMessages());
    std::vector<std::uint32_t> seen;
    std::vector<bool> onQtThread;
    registrar.registerTopLevelWindowProcDelegate(
        [&](void*, std::uint32_t message, std::uintptr_t,
            std::intptr_t) -> std::optional<std::intptr_t> {
            seen.push_back(message);
            onQtThread.push_back(QThread::currentThread() == context.thread());
            return std::intptr_t{0};
        });
    // Posts happen on a separate thread, and each one returns true at once because it is queued,
    // not run.
    std::thread poster([&] {
        for (std::uint32_t m = 1; m <= 3; ++m)
            EXPECT_TRUE(registrar.postWindowMessage(nullptr, m, 0, 0));
    });
    poster.join();
    // The poster has finished, but the delegate has not run because the Qt event loop has not been
    // spun yet.
    EXPECT_TRUE(seen.empty()) << "posted work waits for the event loop";
    // qWaitFor processes events for up to 10000 ms until all three queued messages have run.
    EXPECT_TRUE(QTest::qWaitFor([&] { return seen.size() == 3; }, 10000));
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(onQtThread, (std::vector<bool>{true, true, true}));

    // A host built without a dispatcher gives registrars that cannot queue, so a post is refused
    // and returns false.
    EmbeddingHost plain;
    PluginRegistrar other(plain.registrarForPlugin("poster"));
    EXPECT_FALSE(other.queuesWindowMessages());
    EXPECT_FALSE(other.postWindowMessage(nullptr, 1, 0, 0));
}

}  // namespace
}  // namespace pellory::embedding
