// Rules of the session screen that depend on time or stored settings,
// against a real client engine connected to a real host engine, with the
// model on the test's hand-driven clock.
#include <QClipboard>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "fake_peer_connection.h"
#include "features/session/session_screen_model.h"

namespace pellory::test {
namespace {

class SessionScreenModelTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        connectUnattended();
        model.setEngineObject(client.engine.get());
        model.setSettingsObject(client.settings.get());
        model.setFilesObject(&client.files);
        model.setWindowWidth(1280);
        model.setViewport(1280, 720, 1);
        model.setVideoSize(1280, 720);
    }
    QStringList resolutionCalls() {
        settle();
        QStringList calls = host.host.callsStartingWith("setDisplayResolution");
        host.host.calls.clear();
        return calls;
    }

    SessionScreenModel model{clock};
};

// "Sync & Paste" with text the channel cannot carry: the user is told, and
// no Ctrl+V reaches the host, which would paste what it held before.
TEST_F(SessionScreenModelTest, PasteIsNotPressedWhenTheClipboardCouldNotBeSent) {
    const QString tooLarge(WebRtcSessionManager::maxClipboardBytes() + 1, QLatin1Char('x'));
    QGuiApplication::clipboard()->setText(tooLarge);
    client.clipboard.value = tooLarge;
    host.host.calls.clear();
    model.specialKey(QStringLiteral("paste_local"));
    clock.advance(1000);
    settle();
    EXPECT_TRUE(host.host.callsStartingWith("keyEvent").isEmpty())
        << host.host.calls.join(' ').toStdString();
    EXPECT_TRUE(model.snackText().startsWith(QStringLiteral("Clipboard text is too large to send")))
        << model.snackText().toStdString();

    // Text that fits is sent, then pasted.
    QGuiApplication::clipboard()->setText(QStringLiteral("fits"));
    client.clipboard.value = QStringLiteral("fits");
    model.specialKey(QStringLiteral("paste_local"));
    clock.advance(1000);
    settle();
    EXPECT_EQ(host.clipboard.value, QStringLiteral("fits"));
    EXPECT_FALSE(host.host.callsStartingWith("keyEvent(").isEmpty());
}

TEST_F(SessionScreenModelTest, AdaptRequestsFollowTheViewportAfterTheDebounce) {
    // Adapt only runs in the touch layout of a touch user.
    runTask(client.settings->setAdaptMobileResolution(true));
    model.setViewport(400, 800, 1);
    clock.advance(1000);
    EXPECT_TRUE(resolutionCalls().isEmpty());

    model.touchPressed(10, 10, 1);
    model.touchReleased(10, 10, 1);
    model.setViewport(400, 800, 1);
    ASSERT_TRUE(model.touchUiActive());
    clock.advance(349);
    EXPECT_TRUE(resolutionCalls().isEmpty());
    clock.advance(1);
    EXPECT_EQ(resolutionCalls(), QStringList{"setDisplayResolution(0,720,1440)"});

    // Changes of up to 24 in each direction send nothing new.
    model.setViewport(424, 824, 1);
    clock.advance(1000);
    EXPECT_TRUE(resolutionCalls().isEmpty());
    // 25 does, 350 ms later.
    model.setViewport(425, 800, 1);
    clock.advance(349);
    EXPECT_TRUE(resolutionCalls().isEmpty());
    clock.advance(1);
    EXPECT_EQ(resolutionCalls(), QStringList{"setDisplayResolution(0,720,1352)"});
}

TEST_F(SessionScreenModelTest, BarsFollowTheStoredSettingsAndTheLayout) {
    EXPECT_FALSE(model.touchLayout());
    model.setWindowWidth(699);
    EXPECT_TRUE(model.touchLayout());
    EXPECT_EQ(model.showBottomBar(), client.settings->showBottomBar());
    model.setWindowWidth(700);
    EXPECT_FALSE(model.touchLayout());
    EXPECT_FALSE(model.showBottomBar());

    const auto values = [this] {
        QStringList out;
        for (const auto& e : model.barsMenu()) out << e.toMap().value("value").toString();
        return out;
    };
    EXPECT_EQ(values(), (QStringList{"top", "scroll", "stats_overlay", "", "hide_both"}));
    runTask(client.settings->setScrollBarPosition(1.0, 0.53));
    EXPECT_TRUE(values().contains("reset_scroll_pos"));
    runTask(client.settings->setScrollBarPosition(0.99, 0.51));
    EXPECT_FALSE(values().contains("reset_scroll_pos"));

    // Touch layout with both bars hidden: the pill restores both.
    model.setWindowWidth(500);
    EXPECT_TRUE(values().contains("bottom"));
    model.barsAction("hide_both");
    settle();
    EXPECT_FALSE(client.settings->showTopBar());
    EXPECT_FALSE(client.settings->showBottomBar());
    EXPECT_TRUE(model.showTopPill());
    EXPECT_EQ(model.topPillText(), "Show Bars");
    model.showBarsFromPill();
    settle();
    EXPECT_TRUE(client.settings->showTopBar());
    EXPECT_TRUE(client.settings->showBottomBar());
    runTask(client.settings->setShowTopBar(false));
    EXPECT_EQ(model.topPillText(), "Show Bar");
}

TEST_F(SessionScreenModelTest, TouchModeToggleSnacksAndReleasesInputWhenTheSessionEnds) {
    model.toggleTouchMode();
    settle();
    EXPECT_EQ(client.settings->touchInputMode(), TouchInputMode::touchpad);
    EXPECT_TRUE(model.touchUiActive());
    EXPECT_TRUE(model.snackText().startsWith("Touchpad mode — direct screen touch"));
    clock.advance(2000);
    EXPECT_TRUE(model.snackText().isEmpty());

    // A touchpad hold presses the left button at the finger; the host sees
    // it released when the viewer ends the session.
    model.touchPressed(640, 360, 7);
    clock.advance(150);
    settle();
    EXPECT_TRUE(host.host.calls.contains("mouseDown(0,0,0.5,0.5)"))
        << host.host.calls.join(' ').toStdString();
    host.host.calls.clear();
    model.releaseAllInput();
    settle();
    EXPECT_TRUE(host.host.calls.contains("mouseUp(0,0,0.5,0.5)"))
        << host.host.calls.join(' ').toStdString();
}

// What a wheel event of the toolkit makes the host scroll. The host turns
// every 40 logical pixels into one notch of its wheel (120 units; on X one
// press of button 4 or 5), so one notch on the viewer must arrive as 40:
// an angle delta of 120 sent as 120 pixels scrolled three notches there.
TEST_F(SessionScreenModelTest, OneWheelNotchIsOneNotchOnTheHost) {
    struct Case {
        const char* what;
        QPointF angle;  // eighths of a degree, 120 a notch, positive away from the user
        QPointF pixel;  // logical pixels, reported by trackpads only
        const char* hostCall;
    };
    const Case cases[] = {
        {"one notch away from the user: one notch up", {0, 120}, {}, "mouseScroll(0,40)"},
        {"one notch towards the user: one notch down", {0, -120}, {}, "mouseScroll(0,-40)"},
        {"two notches in one event", {0, 240}, {}, "mouseScroll(0,80)"},
        {"an eighth of a notch (fine-grained wheel)", {0, 15}, {}, "mouseScroll(0,5)"},
        {"one notch tilted left", {120, 0}, {}, "mouseScroll(40,0)"},
        {"a trackpad's pixels win over its angle", {0, -120}, {0, -18}, "mouseScroll(0,-18)"},
        {"a diagonal trackpad swipe", {}, {7.5, 3}, "mouseScroll(7.5,3)"},
    };
    for (const Case& c : cases) {
        host.host.calls.clear();
        model.wheel(c.angle.x(), c.angle.y(), c.pixel.x(), c.pixel.y());
        settle();
        EXPECT_EQ(host.host.callsStartingWith("mouseScroll"), QStringList{c.hostCall}) << c.what;
    }
    // A wheel event without any movement sends nothing.
    host.host.calls.clear();
    model.wheel(0, 0, 0, 0);
    settle();
    EXPECT_TRUE(host.host.callsStartingWith("mouseScroll").isEmpty());
}

// The statistics tick's figures reach the overlay's history, taken from the
// same reports as the one-line statistics, which stay as they were.
TEST_F(SessionScreenModelTest, StatisticsTicksFillTheOverlayHistory) {
    auto* pc = dynamic_cast<FakePeerConnection*>(client.engine->peerConnection().get());
    ASSERT_TRUE(pc);
    const auto reports = [](qint64 received, qint64 lost, qint64 bytes, qint64 decoded,
                            double decodeSeconds) {
        webrtc::StatsReport video{QStringLiteral("in-video"),
                                  QStringLiteral("inbound-rtp"),
                                  0,
                                  {{"kind", "video"},
                                   {"packetsReceived", received},
                                   {"packetsLost", lost},
                                   {"jitter", 0.0042},
                                   {"bytesReceived", bytes},
                                   {"framesPerSecond", 29.7},
                                   {"frameWidth", 1280},
                                   {"frameHeight", 720},
                                   {"framesDecoded", decoded},
                                   {"totalDecodeTime", decodeSeconds}}};
        webrtc::StatsReport pair{QStringLiteral("pair"),
                                 QStringLiteral("candidate-pair"),
                                 0,
                                 {{"state", "succeeded"}, {"currentRoundTripTime", 0.012}}};
        return webrtc::StatsReports{video, pair};
    };
    auto* history = model.statsHistory();
    const auto ticks = history->sampleCount();

    pc->stats = reports(1000, 0, 1'000'000, 100, 0.3);
    clock.advance(2000);
    settle();
    ASSERT_EQ(history->sampleCount(), ticks + 1);
    auto last = history->samples().back();
    EXPECT_EQ(last.at, clock.now());
    EXPECT_DOUBLE_EQ(*last.fps, 29.7);
    EXPECT_DOUBLE_EQ(*last.rttMs, 12);
    EXPECT_DOUBLE_EQ(*last.jitterMs, 4.2);
    // Nothing earlier to take rates from.
    EXPECT_FALSE(last.kbps);
    EXPECT_FALSE(last.lossPercent);
    EXPECT_FALSE(last.decodeMs);
    // webrtcbin gives no jitter-buffer delay here, and no frame was drawn.
    EXPECT_FALSE(last.jitterBufferMs);

    // 2 s later: 495 more packets and 5 lost, 1 MB more, 60 frames in 0.24 s.
    pc->stats = reports(1495, 5, 2'000'000, 160, 0.54);
    client.engine->renderer()->notePresented(std::chrono::milliseconds(12));
    client.engine->renderer()->notePresented(std::chrono::milliseconds(18));
    clock.advance(2000);
    settle();
    last = history->samples().back();
    EXPECT_DOUBLE_EQ(*last.kbps, 4000);
    EXPECT_DOUBLE_EQ(*last.lossPercent, 1.0);
    EXPECT_NEAR(*last.decodeMs, 4.0, 1e-9);
    EXPECT_NEAR(*last.renderMs, 15.0, 1e-9);
    // The one-line statistics, as before.
    EXPECT_EQ(model.statsText(), QStringLiteral("1280×720 • 30 FPS • 4.0 Mbps • 12 ms"));

    // A new stream restarts the counters: gaps for that tick, figures again after.
    pc->stats = reports(200, 0, 100'000, 10, 0.02);
    clock.advance(2000);
    settle();
    last = history->samples().back();
    EXPECT_FALSE(last.lossPercent);
    EXPECT_FALSE(last.kbps);
    EXPECT_FALSE(last.decodeMs);
    EXPECT_FALSE(last.renderMs);  // no frame drawn since
    pc->stats = reports(400, 0, 600'000, 70, 0.32);
    clock.advance(2000);
    settle();
    last = history->samples().back();
    EXPECT_DOUBLE_EQ(*last.lossPercent, 0.0);
    EXPECT_DOUBLE_EQ(*last.kbps, 2000);
    EXPECT_NEAR(*last.decodeMs, 5.0, 1e-9);

    // The graphs of an ended session do not carry over into the next one.
    runTask(client.engine->endSession());
    settle();
    clock.advance(2000);
    settle();
    const auto kept = history->sampleCount();
    EXPECT_GT(kept, 0);
    const WallTime reconnectedFrom = clock.now();
    connectUnattended();
    settle();
    for (const auto& sample : history->samples()) EXPECT_GE(sample.at, reconnectedFrom);
    EXPECT_LT(history->sampleCount(), kept);
}

// The host says when the network holds its video back; the one-line
// statistics say so while it does and are as before otherwise. The figures
// reach the overlay's history with the viewer's own.
TEST_F(SessionScreenModelTest, OneLineStatisticsSayWhenTheNetworkLimitsTheStream) {
    auto* clientPc = dynamic_cast<FakePeerConnection*>(client.engine->peerConnection().get());
    auto* hostPc = host.currentPc();
    ASSERT_TRUE(clientPc && hostPc);
    clientPc->stats = {
        webrtc::StatsReport{QStringLiteral("in-video"),
                            QStringLiteral("inbound-rtp"),
                            0,
                            {{"kind", "video"},
                             {"framesPerSecond", 24.2},
                             {"frameWidth", 1280},
                             {"frameHeight", 720}}},
        webrtc::StatsReport{QStringLiteral("pair"),
                            QStringLiteral("candidate-pair"),
                            0,
                            {{"state", "succeeded"}, {"currentRoundTripTime", 0.012}}}};
    const auto hostStats = [](qint64 bytesSent, const char* limitation) {
        return webrtc::StatsReports{
            webrtc::StatsReport{QStringLiteral("out-video"),
                                QStringLiteral("outbound-rtp"),
                                0,
                                {{"kind", "video"},
                                 {"targetBitrate", 900'000.0},
                                 {"qualityLimitationReason", limitation},
                                 {"bytesSent", bytesSent}}},
            webrtc::StatsReport{
                QStringLiteral("pair"),
                QStringLiteral("candidate-pair"),
                0,
                {{"state", "succeeded"}, {"availableOutgoingBitrate", 1'000'000.0}}}};
    };
    qint64 bytes = 0;
    const auto runFor = [&](int seconds, const char* limitation) {
        for (int i = 0; i < seconds; ++i) {
            // 112 500 bytes a second: 900 kbit/s.
            bytes += 112'500;
            hostPc->stats = hostStats(bytes, limitation);
            clock.advance(1000);
            settle();
        }
    };
    const QString plain = QStringLiteral("1280×720 • 24 FPS • 0.0 Mbps • 12 ms");

    runFor(4, "bandwidth");
    EXPECT_EQ(model.statsText(), plain + QStringLiteral(" • limited by network"));
    const auto& last = model.statsHistory()->samples().back();
    ASSERT_TRUE(last.estimateKbps && last.sentKbps);
    EXPECT_DOUBLE_EQ(*last.estimateKbps, 1000);
    EXPECT_DOUBLE_EQ(*last.sentKbps, 900);

    runFor(2, "none");
    EXPECT_EQ(model.statsText(), plain);
    runFor(2, "bandwidth");
    EXPECT_EQ(model.statsText(), plain + QStringLiteral(" • limited by network"));
    // A host that stops reporting no longer counts as limited.
    hostPc->stats = {};
    advance(std::chrono::milliseconds(6000), std::chrono::milliseconds(1000));
    EXPECT_EQ(model.statsText(), plain);
}

}  // namespace
}  // namespace pellory::test
