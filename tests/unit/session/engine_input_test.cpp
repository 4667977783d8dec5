// What flows over the data channels of a connected session: host input with
// its ordering and coalescing, the control messages of both roles, and the
// pacing of bulk data on the control channel.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "log_capture.h"
#include "services/wire/input_protocol.h"

using namespace std::chrono_literals;

namespace pellory::test {
namespace {

class EngineChannelTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(connectUnattended());
        host.host.calls.clear();
    }
    void sendInput(const char* json) {
        client.engine->sendInputMessage(QString::fromUtf8(json));
        settle();
    }
    void sendEvent(const char* json) {
        client.engine->sendReliableInputMessage(QString::fromUtf8(json));
        settle();
    }
    void sendControl(Desk& from, const char* json) {
        from.engine->sendControlMessage(QString::fromUtf8(json));
        settle();
    }
    void sendControl(Desk& from, const std::string& json) { sendControl(from, json.c_str()); }
    // Lets the interval of the viewer's last capture or display request pass
    // (the viewer sends "qm" and "cur" as soon as the control channel opens).
    void passRequestInterval() { advance(WebRtcSessionManager::kControlRequestInterval, 50ms); }
    QStringList sentOnHostControl() const {
        return texts(host.currentPc()->channel("pel-control"));
    }
};

TEST_F(EngineChannelTest, MouseMovesOlderThanTheNewestAreDropped) {
    sendInput(R"({"t":"mm","d":0,"q":5,"x":0.1,"y":0.1})");
    sendInput(R"({"t":"mm","d":0,"q":7,"x":0.3,"y":0.3})");
    sendInput(R"({"t":"mm","d":0,"q":6,"x":0.2,"y":0.2})");
    sendInput(R"({"t":"mm","x":0.4,"y":1.5})");
    EXPECT_EQ(host.host.calls,
              (QStringList{"mouseMove(0,0.1,0.1)", "mouseMove(0,0.3,0.3)", "mouseMove(0,0.4,1)"}));
}

TEST_F(EngineChannelTest, MovesWhileOneIsInjectedCoalesceToTheLast) {
    host.host.holdMoves = true;
    sendInput(R"({"t":"mm","q":1,"x":0.1,"y":0.1})");
    sendInput(R"({"t":"mm","q":2,"x":0.2,"y":0.2})");
    sendInput(R"({"t":"mm","q":3,"x":0.3,"y":0.3})");
    sendInput(R"({"t":"mm","q":4,"x":0.4,"y":0.4})");
    EXPECT_EQ(host.host.calls.size(), 1);
    host.host.releaseOneMove();
    settle();
    host.host.releaseOneMove();
    settle();
    EXPECT_EQ(host.host.calls, (QStringList{"mouseMove(0,0.1,0.1)", "mouseMove(0,0.4,0.4)"}));
}

TEST_F(EngineChannelTest, ButtonDropsAQueuedMoveButNotTheOneInFlight) {
    host.host.holdMoves = true;
    sendInput(R"({"t":"mm","q":1,"x":0.1,"y":0.1})");
    sendInput(R"({"t":"mm","q":2,"x":0.2,"y":0.2})");
    sendEvent(R"({"t":"md","b":1,"x":0.5,"y":0.5})");
    host.host.releaseOneMove();
    settle();
    EXPECT_EQ(host.host.calls, (QStringList{"mouseMove(0,0.1,0.1)", "mouseDown(1,0,0.5,0.5)"}));
}

TEST_F(EngineChannelTest, InputMessagesMapToHostServices) {
    struct Case {
        const char* message;
        QString call;
    };
    const std::vector<Case> cases{
        {R"({"t":"md","x":0.25,"y":0.75})", "mouseDown(0,0,0.25,0.75)"},
        {R"({"t":"mu","b":2,"d":1,"x":-1,"y":2})", "mouseUp(2,1,0,1)"},
        {R"({"t":"ms","dx":-3.5})", "mouseScroll(-3.5,0)"},
        {R"({"t":"ke","k":"keya","dn":true,"h":458756,"ch":"a","s":true})",
         "keyEvent(keya,1,458756,a,1000)"},
        {R"({"t":"ke","k":"controlleft","dn":1,"ch":5,"c":true,"m":true})",
         "keyEvent(controlleft,0,0,,0101)"},
        {R"({"t":"tt","text":"héllo"})", "typeText(héllo)"},
    };
    for (const auto& c : cases) {
        host.host.calls.clear();
        sendEvent(c.message);
        EXPECT_EQ(host.host.calls, QStringList{c.call}) << c.message;
    }
    host.host.calls.clear();
    for (const char* ignored : {R"({"t":"tt","text":""})", R"({"t":"zz"})", "not json", "[1,2]"}) {
        sendEvent(ignored);
    }
    EXPECT_TRUE(host.host.calls.isEmpty());
}

TEST_F(EngineChannelTest, MessageWithAMemberOfTheWrongTypeIsLoggedAndTheNextOneApplies) {
    LogCapture log;
    sendEvent(R"({"t":"md","x":"left"})");
    sendEvent(R"({"t":"mu","x":0.5,"y":0.5})");
    EXPECT_EQ(log.matching(QStringLiteral("Pellory: input injection failed:")).size(), 1);
    EXPECT_EQ(host.host.calls, QStringList{"mouseUp(0,0,0.5,0.5)"});
}

// What a peer may send that no viewer would: each message is dropped or its
// values clamped, coordinates never leave 0..1, and the next good message
// still applies.
TEST_F(EngineChannelTest, HostileInputIsDroppedOrClamped) {
    struct Case {
        const char* message;
        bool reliable;
        QStringList calls;  // host services calls; empty: dropped
    };
    const std::vector<Case> cases{
        // Members of the wrong type fail the whole message.
        {R"({"t":"mm","x":"0.5","y":0.5})", false, {}},
        {R"({"t":"mm","x":0.5,"y":[0.5]})", false, {}},
        {R"({"t":"md","b":"left","x":0.5,"y":0.5})", true, {}},
        {R"({"t":"mu","d":{},"x":0.5,"y":0.5})", true, {}},
        {R"({"t":"ms","dx":true})", true, {}},
        {R"({"t":"ke","k":7,"dn":true})", true, {}},
        {R"({"t":"ke","k":"keya","h":"4"})", true, {}},
        {R"({"t":"tt","text":42})", true, {}},
        {R"({"t":"tt","text":["a"]})", true, {}},
        // A "q" that is not a number is no sequence: the move applies
        // without the order test, like one without "q".
        {R"({"t":"mm","q":"9","x":0.5,"y":0.5})", false, {"mouseMove(0,0.5,0.5)"}},
        // Unknown or missing types, and texts that are not objects.
        {R"({"t":"mmm","x":0.5,"y":0.5})", false, {}},
        {R"({"t":5,"x":0.5,"y":0.5})", false, {}},
        {R"({"x":0.5,"y":0.5})", false, {}},
        {R"("mm")", false, {}},
        {R"({"t":"mm","x":0.5)", false, {}},
        // Coordinates out of range are clamped; numbers beyond a double's
        // range (what a sender's NaN or infinity may be written as) do not
        // decode, so the message is dropped.
        {R"({"t":"mm","x":-0.5,"y":1.5})", false, {"mouseMove(0,0,1)"}},
        {R"({"t":"mm","x":1e308,"y":-1e308})", false, {"mouseMove(0,1,0)"}},
        {R"({"t":"md","b":1,"x":-123456789,"y":123456789})", true, {"mouseDown(1,0,0,1)"}},
        {R"({"t":"mm","x":1e999,"y":-1e999})", false, {}},
        {R"({"t":"mu","b":1,"x":1e400,"y":-4e400})", true, {}},
        // A display the host does not have is handed on (the host agent maps
        // it to its primary monitor); indexes beyond an int saturate instead
        // of wrapping round to a real display.
        {R"({"t":"mm","d":99,"x":0.5,"y":2})", false, {"mouseMove(99,0.5,1)"}},
        {R"({"t":"mm","d":-3,"x":0.5,"y":0.5})", false, {"mouseMove(-3,0.5,0.5)"}},
        {R"({"t":"mm","d":4294967296,"x":0.5,"y":0.5})", false, {"mouseMove(2147483647,0.5,0.5)"}},
        {R"({"t":"md","d":-1e300,"x":0.5,"y":0.5})", true, {"mouseDown(0,-2147483648,0.5,0.5)"}},
    };
    for (const auto& c : cases) {
        host.host.calls.clear();
        if (c.reliable) {
            sendEvent(c.message);
        } else {
            sendInput(c.message);
        }
        EXPECT_EQ(host.host.calls, c.calls) << c.message;
    }
    host.host.calls.clear();
    sendEvent(R"({"t":"mu","x":0.25,"y":0.75})");
    EXPECT_EQ(host.host.calls, QStringList{"mouseUp(0,0,0.25,0.75)"})
        << "the engine still applies input";
}

TEST_F(EngineChannelTest, HugeMoveSequenceSaturatesAndLaterSmallerOnesAreOld) {
    sendInput(R"({"t":"mm","q":1e300,"x":0.1,"y":0.1})");
    sendInput(R"({"t":"mm","q":8,"x":0.2,"y":0.2})");
    sendInput(R"({"t":"mm","q":9.3e18,"x":0.3,"y":0.3})");
    sendInput(R"({"t":"mm","x":0.4,"y":0.4})");
    EXPECT_EQ(host.host.calls, (QStringList{"mouseMove(0,0.1,0.1)", "mouseMove(0,0.3,0.3)",
                                            "mouseMove(0,0.4,0.4)"}));
}

// Typed text as long as the viewer's piece reaches the host in order, in
// slices that split neither a surrogate pair nor a CR LF; anything longer,
// up to a whole channel message, is refused.
TEST_F(EngineChannelTest, TypedTextIsTypedInSlicesUpToTheViewersPiece) {
    // A surrogate pair and a CR LF straddle the first two slice boundaries.
    const qsizetype slice = WebRtcSessionManager::kTypedTextSlice;
    QString text = QString(slice - 1, u'a') + QString::fromUcs4(U"\U0001F600", 1) +
                   QString(slice - 2, u'b') + QStringLiteral("\r\n");
    const QString tail = QStringLiteral("Grüße ✓ ");
    while (text.size() + tail.size() <= InputProtocol::kMaxTypedTextUnits) text += tail;
    text += QString(InputProtocol::kMaxTypedTextUnits - text.size(), u'z');
    ASSERT_EQ(text.size(), InputProtocol::kMaxTypedTextUnits);

    sendEvent(InputProtocol::encodeTypeText(text.toStdString()).c_str());
    advance(1s, 100ms);
    const auto typed = host.host.callsStartingWith(QStringLiteral("typeText("));
    QString joined;
    for (qsizetype i = 0; i < typed.size(); ++i) {
        const QString piece = typed[i].mid(9, typed[i].size() - 10);
        ASSERT_FALSE(piece.isEmpty());
        EXPECT_LE(piece.size(), slice);
        EXPECT_FALSE(piece.back().isHighSurrogate()) << "slice " << i;
        EXPECT_FALSE(piece.back() == u'\r' && i + 1 < typed.size() && typed[i + 1].at(9) == u'\n')
            << "slice " << i;
        joined += piece;
    }
    EXPECT_EQ(joined, text);
    EXPECT_GE(typed.size(), text.size() / slice);

    struct Case {
        const char* what;
        QString text;
    };
    QString wholeMessage;
    while (InputProtocol::encodeTypeText((wholeMessage + tail).toStdString()).size() <= 64 * 1024) {
        wholeMessage += tail;
    }
    for (const Case& c : {Case{"one unit more than a piece", text + u'z'},
                          Case{"a whole channel message", wholeMessage}}) {
        host.host.calls.clear();
        ASSERT_TRUE(client.engine->sendReliableInputMessage(
            QString::fromStdString(InputProtocol::encodeTypeText(c.text.toStdString()))))
            << c.what;
        settle();
        advance(1s, 100ms);
        EXPECT_TRUE(host.host.calls.isEmpty()) << c.what;
    }
    sendEvent(R"({"t":"tt","text":"ok"})");
    EXPECT_EQ(host.host.calls, QStringList{"typeText(ok)"}) << "the host still types";
}

// The host's user switches control off, or the session ends, while a long
// text is being typed: typing stops within a slice and nothing queued behind
// the text is injected.
TEST_F(EngineChannelTest, StoppingControlStopsATextBeingTyped) {
    struct Case {
        const char* what;
        std::function<void()> stop;
    };
    const Case cases[] = {
        {"control switched off", [this] { host.engine->setHostAllowControl(false); }},
        {"session ended", [this] { (void)host.engine->endSession(); }},
    };
    const QString text(InputProtocol::kMaxTypedTextUnits, u'x');
    const auto message = InputProtocol::encodeTypeText(text.toStdString());
    for (const Case& c : cases) {
        host.engine->setHostAllowControl(true);
        settle();
        host.host.calls.clear();
        sendEvent(message.c_str());
        sendEvent(R"({"t":"ke","k":"enter","dn":true})");
        advance(WebRtcSessionManager::kTypedTextSlicePause * 3,
                WebRtcSessionManager::kTypedTextSlicePause);
        const auto before = host.host.callsStartingWith(QStringLiteral("typeText(")).size();
        ASSERT_GE(before, 2) << c.what;
        ASSERT_LT(before * WebRtcSessionManager::kTypedTextSlice, text.size()) << c.what;

        c.stop();
        settle();
        advance(2s, 100ms);
        EXPECT_EQ(host.host.callsStartingWith(QStringLiteral("typeText(")).size(), before)
            << c.what;
        EXPECT_TRUE(host.host.callsStartingWith(QStringLiteral("keyEvent(")).isEmpty())
            << c.what << ": the key waiting behind the text is dropped";
    }
}

// Input that arrives while a text is typed comes after it, in order; moves
// waiting together coalesce to the last.
TEST_F(EngineChannelTest, InputBehindTypedTextKeepsItsOrder) {
    const QString first(WebRtcSessionManager::kTypedTextSlice * 3, u'a');
    sendEvent(InputProtocol::encodeTypeText(first.toStdString()).c_str());
    sendEvent(R"({"t":"ke","k":"enter","dn":true})");
    sendInput(R"({"t":"mm","x":0.1,"y":0.1})");
    sendInput(R"({"t":"mm","x":0.2,"y":0.2})");
    sendEvent(R"({"t":"tt","text":"b"})");
    advance(1s, 100ms);
    const QString slice(WebRtcSessionManager::kTypedTextSlice, u'a');
    EXPECT_EQ(host.host.calls, (QStringList{"typeText(" + slice + ")", "typeText(" + slice + ")",
                                            "typeText(" + slice + ")", "keyEvent(enter,1,0,,0000)",
                                            "mouseMove(0,0.2,0.2)", "typeText(b)"}));
    host.host.calls.clear();
    sendInput(R"({"t":"mm","x":0.3,"y":0.3})");
    EXPECT_EQ(host.host.calls, QStringList{"mouseMove(0,0.3,0.3)"}) << "nothing waits any more";
}

TEST_F(EngineChannelTest, ControlSwitchedOffIgnoresInputAndRestoresWhenOn) {
    const auto hpBefore = sentOnHostControl().filter("\"hp\"").size();
    host.engine->setHostAllowControl(false);
    settle();
    EXPECT_EQ(host.host.calls, (QStringList{"releaseAll()", "setCursorVisible(true)"}));
    host.host.calls.clear();
    sendInput(R"({"t":"mm","x":0.1,"y":0.1})");
    sendEvent(R"({"t":"ke","k":"keya","dn":true})");
    sendControl(client, R"({"t":"cb","text":"pasted"})");
    EXPECT_TRUE(host.host.calls.isEmpty());
    EXPECT_TRUE(host.clipboard.value.isEmpty());

    host.engine->setHostAllowControl(true);
    settle();
    EXPECT_EQ(host.host.calls.first(), QStringLiteral("setCursorVisible(false)"));
    const auto hp = sentOnHostControl().filter("\"hp\"");
    ASSERT_EQ(hp.size(), hpBefore + 2);
    EXPECT_EQ(hp[hp.size() - 2],
              QStringLiteral(R"({"t":"hp","ctl":false,"ft":true,"plat":"linux"})"));
    EXPECT_EQ(hp.last(), QStringLiteral(R"({"t":"hp","ctl":true,"ft":true,"plat":"linux"})"));
}

TEST_F(EngineChannelTest, FileTransferSwitchReachesTheServiceAndTheClient) {
    host.engine->setHostAllowFileTransfer(false);
    settle();
    EXPECT_FALSE(host.files.enabled());
    EXPECT_EQ(sentOnHostControl().last(),
              QStringLiteral(R"({"t":"hp","ctl":true,"ft":false,"plat":"linux"})"));
}

// The phase is connected before the control channel has opened; a file
// sent in between waits for the channel (a user may pick one at once).
TEST_F(EngineChannelTest, FileSentBeforeTheControlChannelOpensWaitsForIt) {
    const auto control = client.pc()->channel("pel-control");
    ASSERT_TRUE(control);
    const auto offers = [&] { return texts(control).filter(R"("t":"fm")"); };

    control->setState(webrtc::DataChannelState::Connecting);
    TaskProbe<void> early(client.engine->sendFileBytes(QStringLiteral("early.txt"), "abc"));
    advance(Millis(2000), Millis(15));
    EXPECT_FALSE(early.done());
    EXPECT_TRUE(offers().isEmpty());
    control->setState(webrtc::DataChannelState::Open);
    advance(Millis(30), Millis(15));
    EXPECT_EQ(offers().size(), 1);
    ASSERT_EQ(host.files.pendingOffers().size(), 1) << "the offer reached the host";
    EXPECT_EQ(host.files.pendingOffers().front().name, QStringLiteral("early.txt"));
    runTask(host.engine->endSession());
    settle();

    // Never opens: the send gives up with the channel's reason.
    ASSERT_NO_FATAL_FAILURE(connectUnattended());
    const auto again = client.pc()->channel("pel-control");
    again->setState(webrtc::DataChannelState::Connecting);
    TaskProbe<void> stuck(client.engine->sendFileBytes(QStringLiteral("stuck.txt"), "abc"));
    advance(WebRtcSessionManager::kControlOpenLimit + Millis(1000));
    ASSERT_TRUE(stuck.done());
    ASSERT_EQ(client.files.transfers().size(), 1);
    EXPECT_EQ(client.files.transfers().front().status, TransferStatus::Failed);
    EXPECT_EQ(client.files.transfers().front().reason, QStringLiteral("Connection closed"));
    EXPECT_TRUE(texts(again).filter(R"("t":"fm")").isEmpty());

    // The session ends while a send waits: it ends with the session.
    TaskProbe<void> ended(client.engine->sendFileBytes(QStringLiteral("late.txt"), "abc"));
    advance(Millis(100), Millis(15));
    ASSERT_FALSE(ended.done());
    runTask(client.engine->endSession());
    advance(Millis(100), Millis(15));
    EXPECT_TRUE(ended.done());
    EXPECT_TRUE(client.files.transfers().isEmpty());
    EXPECT_TRUE(texts(again).filter(R"("t":"fm")").isEmpty());
}

TEST_F(EngineChannelTest, ClipboardTextReachesTheHost) {
    client.clipboard.value = QStringLiteral("from the client");
    EXPECT_EQ(client.engine->syncLocalClipboardToRemote(), ClipboardSync::sent);
    settle();
    EXPECT_EQ(host.clipboard.value, QStringLiteral("from the client"));
    client.clipboard.value.clear();
    EXPECT_EQ(client.engine->syncLocalClipboardToRemote(), ClipboardSync::empty);
}

// Text up to what one control message carries arrives whole; beyond it
// nothing is sent and the caller is told why (the channel refuses larger
// messages, which used to read as "not ready").
TEST_F(EngineChannelTest, ClipboardTextAroundTheMessageLimit) {
    const qsizetype limit = WebRtcSessionManager::maxClipboardBytes();
    ASSERT_GT(limit, 60 * 1024);
    struct Case {
        const char* name;
        QString text;
        ClipboardSync expected;
    };
    // "é" is two bytes in UTF-8: the limit counts bytes, not characters.
    const Case cases[] = {
        {"well under", QString(1000, QLatin1Char('a')), ClipboardSync::sent},
        {"one under", QString(limit - 1, QLatin1Char('b')), ClipboardSync::sent},
        {"at the limit", QString(limit, QLatin1Char('c')), ClipboardSync::sent},
        {"one over", QString(limit + 1, QLatin1Char('d')), ClipboardSync::tooLarge},
        {"two-byte characters over", QString(limit / 2 + 1, QChar(0xE9)), ClipboardSync::tooLarge},
        {"quotes escaped over", QString(limit / 2 + 1, QLatin1Char('"')), ClipboardSync::tooLarge},
        {"a megabyte", QString(1 << 20, QLatin1Char('e')), ClipboardSync::tooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.clipboard.value = QStringLiteral("held before");
        client.clipboard.value = c.text;
        EXPECT_EQ(client.engine->syncLocalClipboardToRemote(), c.expected);
        settle();
        EXPECT_EQ(host.clipboard.value,
                  c.expected == ClipboardSync::sent ? c.text : QStringLiteral("held before"));
    }
}

TEST_F(EngineChannelTest, CursorOptionRecapturesOnlyWhenItChanges) {
    passRequestInterval();
    host.host.calls.clear();
    const auto captures = host.capture.tracks.size();
    sendControl(client, R"({"t":"cur","show":false})");
    EXPECT_EQ(host.host.calls, QStringList{"setCursorVisible(false)"});
    EXPECT_EQ(host.capture.tracks.size(), captures);
    runTask(client.engine->setShowRemoteCursor(true));
    settle();
    passRequestInterval();
    EXPECT_TRUE(host.engine->hostCursorVisible());
    EXPECT_EQ(host.capture.tracks.size(), captures + 1);
    EXPECT_EQ(host.capture.tracks.back()->captureConstraints.cursor, webrtc::CursorMode::Always);
    EXPECT_TRUE(client.settings->showRemoteCursor()) << "stored as the user's preference";
}

TEST_F(EngineChannelTest, ResolutionRequests) {
    sendControl(client, R"({"t":"ra","en":true})");
    EXPECT_EQ(host.host.calls, QStringList{"setDisplayResolution(0,1280,720)"});
    passRequestInterval();
    const auto params = host.pc()->fakeSenders()[0]->parameterHistory.size();
    host.host.calls.clear();
    host.host.resolutionResult = false;
    sendControl(client, R"({"t":"ra","en":true,"w":800,"h":600})");
    EXPECT_EQ(host.host.calls, QStringList{"setDisplayResolution(0,800,600)"});
    passRequestInterval();
    EXPECT_EQ(host.pc()->fakeSenders()[0]->parameterHistory.size(), params)
        << "no re-apply when the resolution could not be set";
    host.host.calls.clear();
    sendControl(client, R"({"t":"ra","en":false})");
    EXPECT_EQ(host.host.calls, QStringList{"restoreDisplayResolution()"});
    EXPECT_GT(host.pc()->fakeSenders()[0]->parameterHistory.size(), params);
}

TEST_F(EngineChannelTest, QualityChangeFromTheClientRecapturesOnlyForANewFrameRate) {
    passRequestInterval();
    const auto captures = host.capture.tracks.size();
    runTask(client.engine->setQualityMode(QualityPreset::speed));
    settle();
    EXPECT_EQ(host.engine->quality(), QualityPreset::speed);
    EXPECT_EQ(host.capture.tracks.size(), captures + 1) << "30 -> 60 fps reopens the capture";
    EXPECT_EQ(host.capture.tracks.back()->captureConstraints.frameRate, 60.0);
    const auto& last = host.pc()->fakeSenders()[0]->parameterHistory.back();
    EXPECT_EQ(last.encodings.at(0).scaleResolutionDownBy, 1.25);
    EXPECT_EQ(last.degradationPreference, webrtc::DegradationPreference::MaintainFramerate);
    passRequestInterval();
    runTask(client.engine->setQualityMode(QualityPreset::quality));
    settle();
    passRequestInterval();
    EXPECT_EQ(host.capture.tracks.size(), captures + 1) << "60 -> 60 fps keeps it";
    EXPECT_EQ(host.pc()->fakeSenders()[0]->parameterHistory.back().encodings.at(0).maxBitrate,
              15'000'000);
    EXPECT_EQ(client.settings->qualityPreset(), QualityPreset::quality);
    EXPECT_EQ(host.settings->qualityPreset(), QualityPreset::balanced)
        << "not the host's preference";
}

// A viewer flooding one kind of request costs at most one restart (or display
// change) at once and one more per interval; the last request is applied.
TEST_F(EngineChannelTest, FloodOfCaptureRequestsIsBoundedAndTheLatestWins) {
    host.capture.sources.push_back({QStringLiteral("screen:1"), QStringLiteral("Monitor 2")});
    passRequestInterval();
    const auto captures = [this] { return qsizetype(host.capture.tracks.size()); };
    const auto resolutionChanges = [this] {
        return host.host.callsStartingWith(QStringLiteral("setDisplayResolution(")).size();
    };
    struct Case {
        const char* what;
        std::function<std::string(int)> message;
        std::function<qsizetype()> work;
        std::function<void()> checkLatest;
    };
    constexpr int kFlood = 200;
    const Case cases[] = {
        {"sm", [](int i) { return InputProtocol::encodeSwitchMonitor(i % 2); }, captures,
         [this] {
             EXPECT_EQ(host.engine->activeMonitor(), 1);
             EXPECT_EQ(host.capture.tracks.back()->captureConstraints.deviceIdExact,
                       QStringLiteral("screen:1"));
         }},
        {"cur", [](int i) { return InputProtocol::encodeCursorOption(i % 2 == 1); }, captures,
         [this] {
             EXPECT_TRUE(host.engine->hostCursorVisible());
             EXPECT_EQ(host.capture.tracks.back()->captureConstraints.cursor,
                       webrtc::CursorMode::Always);
         }},
        {"qm",
         [](int i) { return InputProtocol::encodeQualityMode(i % 2 == 1 ? "speed" : "balanced"); },
         captures,
         [this] {
             EXPECT_EQ(host.engine->quality(), QualityPreset::speed);
             EXPECT_EQ(host.capture.tracks.back()->captureConstraints.frameRate, 60.0);
         }},
        {"ra", [](int i) { return InputProtocol::encodeResolutionAdapt(true, 800 + i, 600); },
         resolutionChanges,
         [this] {
             EXPECT_EQ(host.host.callsStartingWith(QStringLiteral("setDisplayResolution(")).last(),
                       QStringLiteral("setDisplayResolution(%1,%2,600)")
                           .arg(host.engine->activeMonitor())
                           .arg(800 + kFlood - 1));
         }},
    };
    for (const Case& c : cases) {
        const auto before = c.work();
        for (int i = 0; i < kFlood; ++i) {
            ASSERT_TRUE(client.engine->sendControlMessage(QString::fromStdString(c.message(i))));
        }
        settle();
        EXPECT_LE(c.work() - before, 1) << c.what << ": one at once";
        advance(WebRtcSessionManager::kControlRequestInterval * 8, 50ms);
        EXPECT_GE(c.work() - before, 1) << c.what;
        EXPECT_LE(c.work() - before, 2) << c.what << ": then only the latest";
        c.checkLatest();
    }
}

// The display mode belongs to the host's user: no "ra" is obeyed while the
// viewer may not control the desk, and one still waiting is dropped.
TEST_F(EngineChannelTest, ResolutionRequestsNeedControl) {
    passRequestInterval();
    host.engine->setHostAllowControl(false);
    settle();
    host.host.calls.clear();
    sendControl(client, InputProtocol::encodeResolutionAdapt(true, 800, 600));
    passRequestInterval();
    sendControl(client, InputProtocol::encodeResolutionAdapt(false));
    passRequestInterval();
    EXPECT_TRUE(host.host.callsStartingWith(QStringLiteral("setDisplayResolution(")).isEmpty());
    EXPECT_TRUE(host.host.callsStartingWith(QStringLiteral("restoreDisplayResolution(")).isEmpty());

    host.engine->setHostAllowControl(true);
    settle();
    sendControl(client, InputProtocol::encodeResolutionAdapt(true, 800, 600));
    sendControl(client, InputProtocol::encodeResolutionAdapt(true, 1024, 768));
    host.engine->setHostAllowControl(false);
    settle();
    advance(WebRtcSessionManager::kControlRequestInterval * 4, 50ms);
    EXPECT_EQ(host.host.callsStartingWith(QStringLiteral("setDisplayResolution(")),
              QStringList{"setDisplayResolution(0,800,600)"});
}

TEST_F(EngineChannelTest, PingIsAnsweredInBothRolesAndPongCounts) {
    const int before = client.engine->pongCount();
    sendControl(client, R"({"t":"ping"})");
    EXPECT_EQ(client.engine->pongCount(), before + 1);
    const int hostBefore = host.engine->pongCount();
    sendControl(host, R"({"t":"ping"})");
    EXPECT_EQ(host.engine->pongCount(), hostBefore + 1);
}

TEST_F(EngineChannelTest, MonitorListAndPermissionsOnTheClient) {
    sendControl(
        host,
        R"({"t":"ml","monitors":[{"index":0,"id":"a","name":"One"},5,{"index":1}],"active":1.9})");
    ASSERT_EQ(client.engine->remoteMonitors().size(), 2u);
    EXPECT_EQ(client.engine->remoteMonitors()[1].name, "Display");
    EXPECT_EQ(client.engine->activeMonitor(), 1);
    sendControl(host, R"({"t":"hp","ctl":true,"ft":true,"plat":""})");
    EXPECT_EQ(client.engine->remotePlatform(), QStringLiteral("linux"));
    sendControl(host, R"({"t":"hp","plat":"windows"})");
    EXPECT_EQ(client.engine->remotePlatform(), QStringLiteral("windows"));
}

TEST_F(EngineChannelTest, MutingStopsHostCaptureAndUnmutingStartsIt) {
    client.engine->toggleMuteAudio();
    settle();
    EXPECT_TRUE(client.engine->audioMuted());
    EXPECT_EQ(host.host.calls, QStringList{"stopAudioCapture()"});
    host.host.calls.clear();
    client.engine->toggleMuteAudio();
    settle();
    EXPECT_EQ(host.host.calls, QStringList{"startAudioCapture()"});
}

TEST_F(EngineChannelTest, HostAudioPacketsAreForwardedUnlessTheChannelIsCongested) {
    auto hostAudio = host.currentPc()->channel("pel-audio");
    ASSERT_TRUE(host.host.audioListener);
    const QByteArray packet(100, '\x01');
    host.host.audioListener(packet);
    hostAudio->setBufferedAmount(70000);
    host.host.audioListener(packet);
    EXPECT_EQ(hostAudio->sent().size(), 1u);
}

TEST_F(EngineChannelTest, ControlChannelThatDoesNotDrainFailsTheWaitAfterSixtySeconds) {
    auto control = client.currentPc()->channel("pel-control");
    control->setBufferedAmount(2 * 1024 * 1024);
    TaskProbe<void> wait(client.engine->waitForControlBufferLow());
    EXPECT_FALSE(wait.done());
    clock.advance(59s);
    EXPECT_FALSE(wait.done());
    clock.advance(2s);
    ASSERT_TRUE(wait.done());
    try {
        wait.get();
        ADD_FAILURE() << "the wait should fail";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Data channel is not draining");
    }
    control->setBufferedAmount(1024 * 1024);
    TaskProbe<void> drained(client.engine->waitForControlBufferLow());
    EXPECT_TRUE(drained.done()) << "1 MiB is allowed";
}

}  // namespace
}  // namespace pellory::test

namespace pellory::test {
namespace {

// The host's sender figures as its stack reports them: the encoder's target,
// why it is held there, the bytes sent so far, and the path's estimate.
webrtc::StatsReports hostSenderStats(qint64 bytesSent, const char* limitation) {
    webrtc::StatsReport video{QStringLiteral("out-video"),
                              QStringLiteral("outbound-rtp"),
                              0,
                              {{"kind", "video"},
                               {"targetBitrate", 1'500'000.0},
                               {"qualityLimitationReason", limitation},
                               {"bytesSent", bytesSent}}};
    webrtc::StatsReport pair{QStringLiteral("pair"),
                             QStringLiteral("candidate-pair"),
                             0,
                             {{"state", "succeeded"},
                              {"currentRoundTripTime", 0.012},
                              {"availableOutgoingBitrate", 1'800'000.0}}};
    return {video, pair};
}

// The host reports its bandwidth figures once a second; the viewer's
// statistics carry the latest of them, and nothing once the host stops.
TEST_F(EngineChannelTest, HostBandwidthFiguresReachTheViewersStatistics) {
    auto* hostPc = host.currentPc();
    ASSERT_TRUE(hostPc);
    const auto control = hostPc->channel("pel-control");
    ASSERT_TRUE(control);
    control->clearSent();
    const auto& sample = client.engine->statsSample();

    // Four seconds at 250 000 bytes a second: 2 000 kbit/s sent.
    for (int second = 0; second < 4; ++second) {
        hostPc->stats = hostSenderStats(1'000'000 + 250'000 * second, "bandwidth");
        clock.advance(1000);
        settle();
    }
    const QStringList reports = texts(control).filter(QStringLiteral(R"("t":"bw")"));
    ASSERT_EQ(reports.size(), 4) << texts(control).join(' ').toStdString();
    // The first tick has no earlier byte count to measure a rate from.
    EXPECT_EQ(reports.front(), QStringLiteral(R"({"t":"bw","est":1800,"tgt":1500,"lim":true})"));
    EXPECT_EQ(reports.back(),
              QStringLiteral(R"({"t":"bw","est":1800,"tgt":1500,"sent":2000,"lim":true})"));
    ASSERT_TRUE(sample.estimateKbps && sample.targetKbps && sample.sentKbps);
    EXPECT_EQ(*sample.estimateKbps, 1800);
    EXPECT_EQ(*sample.targetKbps, 1500);
    EXPECT_EQ(*sample.sentKbps, 2000);
    EXPECT_TRUE(sample.networkLimited);
    // The host's own statistics are not the viewer's: it keeps none of this.
    EXPECT_FALSE(host.engine->statsSample().estimateKbps);

    // Not held back by the network any more.
    for (int second = 4; second < 6; ++second) {
        hostPc->stats = hostSenderStats(1'000'000 + 250'000 * second, "none");
        clock.advance(1000);
        settle();
    }
    EXPECT_FALSE(sample.networkLimited);
    ASSERT_TRUE(sample.sentKbps);
    EXPECT_EQ(*sample.sentKbps, 2000);

    // A host with nothing to report sends nothing; the viewer's figures go
    // once the last report is too old, rather than standing still.
    hostPc->stats = {};
    control->clearSent();
    advance(6000ms, 1000ms);
    EXPECT_TRUE(texts(control).filter(QStringLiteral(R"("t":"bw")")).isEmpty());
    EXPECT_FALSE(sample.estimateKbps);
    EXPECT_FALSE(sample.targetKbps);
    EXPECT_FALSE(sample.sentKbps);
    EXPECT_FALSE(sample.networkLimited);
}

// A viewer reads what it knows and drops the rest: a message type it does
// not know changes nothing and logs nothing, and unknown members of a
// report are ignored.
TEST_F(EngineChannelTest, ViewerIgnoresUnknownControlTypesAndMembers) {
    LogCapture log;
    sendControl(host, R"({"t":"bw2","est":5})");
    sendControl(host, R"({"t":"bw","est":900,"lim":true,"extra":{"a":[1]}})");
    EXPECT_TRUE(log.matching(QStringLiteral("Pellory: control message failed")).isEmpty())
        << log.lines.join('\n').toStdString();
    advance(2000ms, 1000ms);
    const auto& sample = client.engine->statsSample();
    ASSERT_TRUE(sample.estimateKbps);
    EXPECT_EQ(*sample.estimateKbps, 900);
    EXPECT_FALSE(sample.sentKbps);
    EXPECT_TRUE(sample.networkLimited);
    EXPECT_EQ(client.engine->phase(), SessionPhase::connected);
}

}  // namespace
}  // namespace pellory::test
