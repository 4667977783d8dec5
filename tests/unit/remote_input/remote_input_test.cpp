/*
 * Drives the static RemoteInput API across a MessageHub: its app side is wrapped in a QtMessenger,
 * and a FakePlugin serves the "remote_input" channel on its plug-in side. Each call is awaited
 * with runTask, and the plug-in records the MethodCall and answers from a per-method script. Tests
 * check argument maps and clamping, which failures turn into false, a log line, silence or an
 * exception, the throttling of repeated logs, event delivery to listeners, and the hop from
 * another thread to the main thread. SetUp and TearDown set and clear the messenger, log handler
 * and listeners, because RemoteInput keeps them as static state across tests.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <map>
#include <optional>
#include <thread>

#include "embedding/message_hub.h"
#include "embedding/method_channel.h"
#include "embedding_qt/qt_messenger.h"
#include "remote_input/remote_input.h"
#include "run_task.h"

namespace pellory {
namespace {

using embedding::ByteList;
using embedding::EncodableMap;
using embedding::EncodableValue;
using embedding::MethodCall;
using embedding::MethodResult;
using test::runTask;

// How the fake plug-in answers one method.
struct Answer {
    // The defaults, a value of kind value holding null, make an unscripted method succeed with a
    // null result.
    enum class Kind { value, error, notImplemented } kind = Kind::value;
    EncodableValue value;
};

// A plug-in on the native end of "remote_input" that records each call and
// answers as scripted (null by default).
class FakePlugin {
public:
    explicit FakePlugin(embedding::BinaryMessenger& messenger) : messenger_(messenger) {
        // The call is recorded before answering, so failing calls are counted too. Methods missing
        // from answers get Answer{}, a null success.
        channel_.setMethodCallHandler([this](const MethodCall& c, std::unique_ptr<MethodResult> r) {
            calls.push_back(c);
            Answer a = answers.count(c.method) ? answers[c.method] : Answer{};
            switch (a.kind) {
                case Answer::Kind::value:
                    r->success(a.value);
                    break;
                case Answer::Kind::error:
                    r->error("E1", "boom");
                    break;
                case Answer::Kind::notImplemented:
                    r->notImplemented();
                    break;
            }
        });
    }
    // Removes the handler so a message arriving after the plug-in is gone cannot reach a destroyed
    // object.
    ~FakePlugin() { channel_.setMethodCallHandler(nullptr); }

    // Sends a call from the native end to the app without waiting for a result, which is how
    // events reach RemoteInput's listeners.
    void sendEvent(const std::string& method, EncodableValue args) {
        channel_.invokeMethod(method, args);
    }

    // Assumes the last call carried a map; the pointer from getIf is dereferenced without a check.
    const EncodableMap& lastArgs() const { return *calls.back().arguments.getIf<EncodableMap>(); }

    std::vector<MethodCall> calls;
    std::map<std::string, Answer> answers;

private:
    embedding::BinaryMessenger& messenger_;
    // Declared after messenger_, so the reference is already bound when the channel is built.
    embedding::MethodChannel channel_{messenger_, "remote_input"};
};

class RemoteInputTest : public ::testing::Test {
protected:
    // The log lines live in a static vector, so they are cleared here to drop output from earlier
    // tests.
    void SetUp() override {
        RemoteInput::setMessenger(&messenger);
        previousHandler = qInstallMessageHandler(&RemoteInputTest::captureLog);
        logLines().clear();
    }
    void TearDown() override {
        qInstallMessageHandler(previousHandler);
        RemoteInput::setTrayStateListener(nullptr);
        RemoteInput::setAudioPacketListener(nullptr);
        RemoteInput::setSystemResumeListener(nullptr);
        RemoteInput::setMessenger(nullptr);
    }

    // A function-local static, because qInstallMessageHandler needs a plain function that cannot
    // capture the fixture.
    static std::vector<QString>& logLines() {
        static std::vector<QString> lines;
        return lines;
    }
    static void captureLog(QtMsgType, const QMessageLogContext&, const QString& text) {
        logLines().push_back(text);
    }

    // The key must be present and hold a double; the result of getIf is dereferenced unchecked.
    static double number(const EncodableMap& m, const char* key) {
        return *m.at(EncodableValue(key)).getIf<double>();
    }

    embedding::MessageHub hub;
    // Declared after hub, so hub.appSide() exists when the messenger is built.
    embedding::QtMessenger messenger{hub.appSide()};
    QtMessageHandler previousHandler = nullptr;
};

TEST_F(RemoteInputTest, PointerCallsClampAndNameTheirArguments) {
    FakePlugin plugin(hub.pluginSide());
    // x of 1.7 arrives as 1.0 and y of -0.2 as 0.0, so coordinates are clamped into 0 to 1 before
    // sending.
    runTask(RemoteInput::mouseMove(1, 1.7, -0.2));
    ASSERT_EQ(plugin.calls.size(), 1u);
    EXPECT_EQ(plugin.calls[0].method, "mouseMove");
    EXPECT_EQ(number(plugin.lastArgs(), "x"), 1.0);
    EXPECT_EQ(number(plugin.lastArgs(), "y"), 0.0);
    EXPECT_TRUE(plugin.lastArgs().at(EncodableValue("displayIndex")) == EncodableValue(1));

    runTask(RemoteInput::mouseDown(2, 0, 0.5, 0.25));
    EXPECT_EQ(plugin.calls.back().method, "mouseDown");
    EXPECT_TRUE(plugin.lastArgs().at(EncodableValue("button")) == EncodableValue(2));
    EXPECT_EQ(number(plugin.lastArgs(), "x"), 0.5);
    runTask(RemoteInput::mouseUp(2, 0, 0.5, 0.25));
    EXPECT_EQ(plugin.calls.back().method, "mouseUp");
    // Integer scroll deltas are sent as doubles.
    runTask(RemoteInput::mouseScroll(-3, 40));
    EXPECT_EQ(number(plugin.lastArgs(), "dx"), -3.0);
    EXPECT_EQ(number(plugin.lastArgs(), "dy"), 40.0);
}

TEST_F(RemoteInputTest, KeyAndTextCallsCarryEveryKey) {
    FakePlugin plugin(hub.pluginSide());
    runTask(RemoteInput::keyEvent(RemoteKeyEventArgs{.alt = false,
                                                     .character = QStringLiteral("é"),
                                                     .ctrl = true,
                                                     .down = false,
                                                     .hid = 0x070008,
                                                     .key = QStringLiteral("e"),
                                                     .meta = false,
                                                     .shift = true}));
    // All eight keys are sent, false ones included, and the character travels under the key
    // "char".
    const EncodableMap expected{{"key", "e"},   {"down", false}, {"hid", 0x070008},
                                {"char", "é"},  {"shift", true}, {"ctrl", true},
                                {"alt", false}, {"meta", false}};
    EXPECT_TRUE(plugin.calls.back().arguments == EncodableValue(expected));

    // Empty text is dropped before the channel, so the call count stays at 1.
    runTask(RemoteInput::typeText(QString()));
    EXPECT_EQ(plugin.calls.size(), 1u) << "empty text must not be sent";
    runTask(RemoteInput::typeText(QStringLiteral("é€漢")));
    EXPECT_TRUE(plugin.calls.back().arguments == EncodableValue(EncodableMap{{"text", "é€漢"}}));
}

TEST_F(RemoteInputTest, DisplayResolutionBelowOneIsRefusedWithoutACall) {
    FakePlugin plugin(hub.pluginSide());
    // A width or height of zero returns false without any call. A valid size needs the plug-in to
    // answer true.
    EXPECT_FALSE(runTask(RemoteInput::setDisplayResolution(0, 0, 1080)));
    EXPECT_FALSE(runTask(RemoteInput::setDisplayResolution(0, 1920, 0)));
    EXPECT_TRUE(plugin.calls.empty());
    plugin.answers["setDisplayResolution"] = Answer{Answer::Kind::value, true};
    EXPECT_TRUE(runTask(RemoteInput::setDisplayResolution(1, 1280, 720)));
    const EncodableMap expected{{"displayIndex", 1}, {"width", 1280}, {"height", 720}};
    EXPECT_TRUE(plugin.calls.back().arguments == EncodableValue(expected));
}

TEST_F(RemoteInputTest, BooleanCallsTreatNullAndFailuresAsFalse) {
    FakePlugin plugin(hub.pluginSide());
    // Null results (the default answer).
    EXPECT_FALSE(runTask(RemoteInput::getLaunchAtStartup()));
    EXPECT_FALSE(runTask(RemoteInput::checkPermission()));
    EXPECT_FALSE(runTask(RemoteInput::setDisplayResolution(0, 1280, 720)));
    // Not implemented, errors and unreadable replies.
    plugin.answers["startAudioCapture"] = Answer{Answer::Kind::notImplemented, {}};
    plugin.answers["setLaunchAtStartup"] = Answer{Answer::Kind::error, {}};
    plugin.answers["requestAccessibilityPermission"] = Answer{Answer::Kind::error, {}};
    EXPECT_FALSE(runTask(RemoteInput::startAudioCapture()));
    EXPECT_FALSE(runTask(RemoteInput::setLaunchAtStartup(true, true)));
    EXPECT_FALSE(runTask(RemoteInput::requestPermission()));
    // requestPermission is sent under the method name requestAccessibilityPermission.
    EXPECT_TRUE(plugin.calls.back().method == "requestAccessibilityPermission");
    // And true when the plug-in says so.
    plugin.answers["checkAccessibilityPermission"] = Answer{Answer::Kind::value, true};
    EXPECT_TRUE(runTask(RemoteInput::checkPermission()));
    // None of these failures writes a log line.
    EXPECT_TRUE(logLines().empty());
}

TEST_F(RemoteInputTest, FireAndForgetCallsLogPlatformErrorsAndSwallowNotImplemented) {
    FakePlugin plugin(hub.pluginSide());
    // A missing implementation is silent, a platform error is logged with its code and message,
    // and restoreDisplayResolution stays silent even on an error.
    plugin.answers["hideToTray"] = Answer{Answer::Kind::notImplemented, {}};
    plugin.answers["showWindow"] = Answer{Answer::Kind::error, {}};
    plugin.answers["restoreDisplayResolution"] = Answer{Answer::Kind::error, {}};
    EXPECT_NO_THROW(runTask(RemoteInput::hideToTray()));
    EXPECT_TRUE(logLines().empty());
    EXPECT_NO_THROW(runTask(RemoteInput::showWindow()));
    ASSERT_EQ(logLines().size(), 1u);
    EXPECT_EQ(logLines()[0], QStringLiteral("RemoteInput.showWindow failed: E1 boom"));
    EXPECT_NO_THROW(runTask(RemoteInput::restoreDisplayResolution()));
    EXPECT_EQ(logLines().size(), 1u) << "restoreDisplayResolution swallows without a log line";
}

TEST_F(RemoteInputTest, RepeatedFailuresAreThrottled) {
    FakePlugin plugin(hub.pluginSide());
    plugin.answers["stopAudioPlayback"] = Answer{Answer::Kind::error, {}};
    // All 50 calls reach the plug-in, but only 10 are logged, so the throttle limits logging and
    // not the calls.
    for (int i = 0; i < 50; ++i) runTask(RemoteInput::stopAudioPlayback());
    EXPECT_EQ(plugin.calls.size(), 50u);
    EXPECT_EQ(logLines().size(), 10u);
}

TEST_F(RemoteInputTest, OtherFailuresReachTheCaller) {
    // A reply that cannot be decoded is neither a platform error nor a
    // missing implementation.
    embedding::MessageHub rawHub;
    embedding::QtMessenger rawMessenger(rawHub.appSide());
    // Replies to every message with bytes the codec cannot decode.
    rawHub.pluginSide().setMessageHandler(
        "remote_input", [](const std::uint8_t*, std::size_t, embedding::BinaryReply reply) {
            ByteList bad{9, 9, 9};
            reply(bad.data(), bad.size());
        });
    RemoteInput::setMessenger(&rawMessenger);
    // The undecodable reply reaches mouseMove's caller as an exception, but getLaunchAtStartup
    // still returns false and restoreDisplayResolution stays silent.
    EXPECT_THROW(runTask(RemoteInput::mouseMove(0, 0.5, 0.5)), std::exception);
    EXPECT_FALSE(runTask(RemoteInput::getLaunchAtStartup()));
    EXPECT_NO_THROW(runTask(RemoteInput::restoreDisplayResolution()));
    // Cleared here because rawMessenger is destroyed when the test body ends, before TearDown
    // runs.
    RemoteInput::setMessenger(nullptr);
}

TEST_F(RemoteInputTest, NoPluginNeverDisturbsACaller) {
    // This covers both a messenger with no handler on the plug-in side and no messenger at all.
    // Calls without a result never throw, boolean calls return false, and nothing is logged.
    for (embedding::BinaryMessenger* m : {static_cast<embedding::BinaryMessenger*>(&messenger),
                                          static_cast<embedding::BinaryMessenger*>(nullptr)}) {
        SCOPED_TRACE(m ? "messenger without plug-in" : "no messenger");
        RemoteInput::setMessenger(m);
        EXPECT_NO_THROW(runTask(RemoteInput::mouseMove(0, 0.5, 0.5)));
        EXPECT_NO_THROW(runTask(RemoteInput::keyEvent({})));
        EXPECT_NO_THROW(runTask(RemoteInput::typeText(QStringLiteral("x"))));
        EXPECT_NO_THROW(runTask(RemoteInput::releaseAll()));
        EXPECT_NO_THROW(runTask(RemoteInput::setCursorVisible(false)));
        EXPECT_NO_THROW(runTask(RemoteInput::restoreDisplayResolution()));
        EXPECT_NO_THROW(
            runTask(RemoteInput::configureBackgroundService(true, QStringLiteral("t"))));
        EXPECT_NO_THROW(runTask(RemoteInput::feedAudioPcm(QByteArray(4, '\0'), 2, 48000)));
        EXPECT_FALSE(runTask(RemoteInput::setDisplayResolution(0, 1280, 720)));
        EXPECT_FALSE(runTask(RemoteInput::startAudioCapture()));
        EXPECT_FALSE(runTask(RemoteInput::checkPermission()));
        EXPECT_FALSE(runTask(RemoteInput::getLaunchAtStartup()));
    }
    EXPECT_TRUE(logLines().empty());
}

TEST_F(RemoteInputTest, EventsReachTheirListeners) {
    FakePlugin plugin(hub.pluginSide());
    // Before any listener is set the event finds no handler and is dropped.
    plugin.sendEvent("onHostAudioPacket", ByteList{1});

    std::vector<QByteArray> packets;
    std::vector<std::pair<std::optional<bool>, std::optional<bool>>> trays;
    int resumes = 0;
    RemoteInput::setAudioPacketListener([&packets](const QByteArray& p) { packets.push_back(p); });
    RemoteInput::setTrayStateListener(
        [&trays](std::optional<bool> a, std::optional<bool> b) { trays.emplace_back(a, b); });
    RemoteInput::setSystemResumeListener([&resumes] { ++resumes; });

    // The bytes arrive unchanged, trailing zero included.
    plugin.sendEvent("onHostAudioPacket", ByteList{0x50, 0x41, 0});
    plugin.sendEvent("onHostAudioPacket", EncodableValue("not bytes"));
    // The only tray event that reaches the listener gives false for runInBackground and nullopt
    // for the absent second key. A payload that is not a map, or a runInBackground holding an int,
    // produces no call.
    plugin.sendEvent("onTrayStateChanged", EncodableMap{{"runInBackground", false}});
    plugin.sendEvent("onTrayStateChanged", EncodableValue(true));  // not a map: ignored
    plugin.sendEvent("onTrayStateChanged", EncodableMap{{"runInBackground", std::int32_t{1}}});
    // Only this event is counted: the unknown method just below reaches no listener.
    plugin.sendEvent("onSystemResumed", EncodableValue());
    plugin.sendEvent("somethingElse", EncodableValue());

    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], QByteArray("PA\0", 3));
    ASSERT_EQ(trays.size(), 1u);
    EXPECT_EQ(trays[0].first, std::optional<bool>(false));
    EXPECT_EQ(trays[0].second, std::nullopt);
    EXPECT_EQ(resumes, 1);

    // A replaced listener gets the next event; a cleared one drops it.
    int second = 0;
    RemoteInput::setSystemResumeListener([&second] { ++second; });
    plugin.sendEvent("onSystemResumed", EncodableValue());
    RemoteInput::setSystemResumeListener(nullptr);
    plugin.sendEvent("onSystemResumed", EncodableValue());
    EXPECT_EQ(resumes, 1);
    EXPECT_EQ(second, 1);
}

TEST_F(RemoteInputTest, EventsFromAnotherThreadArriveOnTheMainThread) {
    FakePlugin plugin(hub.pluginSide());
    QThread* seenOn = nullptr;
    RemoteInput::setSystemResumeListener([&seenOn] { seenOn = QThread::currentThread(); });
    // The event is posted to the main thread rather than run on the sender.
    std::thread sender([&plugin] { plugin.sendEvent("onSystemResumed", EncodableValue()); });
    sender.join();
    EXPECT_EQ(seenOn, nullptr) << "delivered before the main loop ran";
    // The listener runs only when the main thread processes its queued events.
    QCoreApplication::processEvents();
    EXPECT_EQ(seenOn, QCoreApplication::instance()->thread());
}

}  // namespace
}  // namespace pellory
