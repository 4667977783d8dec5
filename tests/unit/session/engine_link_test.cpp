// A connected session through network trouble: ICE restarts from the client,
// the seamless reconnect, the host's two-minute wait and the resume probe.
#include <gtest/gtest.h>

#include "engine_fixture.h"

using namespace std::chrono_literals;

namespace pellory::test {
namespace {

class EngineLinkTest : public EngineTest {
protected:
    // The path drops: both sides see it as webrtcbin's link layer reports it.
    void cutLink(webrtc::IceConnectionState state = webrtc::IceConnectionState::Disconnected) {
        // Both desks' current peer connections get the same ICE state, so client and host react to
        // one outage. A desk with no current connection is skipped.
        for (auto* desk : {&client, &host}) {
            if (auto* pc = desk->currentPc()) pc->setIceConnectionState(state);
        }
        // settle() lets both engines handle the state change before the caller asserts anything.
        settle();
    }
    // Mirror of cutLink: both sides report Connected again, and the engines then settle.
    void restoreLink() {
        for (auto* desk : {&client, &host}) {
            if (auto* pc = desk->currentPc()) pc->setIceConnectionState(webrtc::IceConnectionState::Connected);
        }
        settle();
    }
    std::size_t restartOffers() const {
        std::size_t n = 0;
        for (const auto& offer : hub.relayedOfType("webrtc_offer")) {
            // A payload without a "restart" member counts as 0. So the offer that opened the
            // session is never counted, only ICE restart offers.
            n += offer["payload"].value("restart", false) ? 1 : 0;
        }
        return n;
    }
};

// An outage shorter than four seconds marks the link down but keeps the phase connected. The host
// releases held input exactly once, and recovery sends no restart offer.
TEST_F(EngineLinkTest, ShortDisconnectRecoversWithoutARestart) {
    ASSERT_NO_FATAL_FAILURE(connectUnattended());
    cutLink();
    EXPECT_FALSE(client.engine->linkUp());
    EXPECT_EQ(client.engine->phase(), SessionPhase::connected);
    EXPECT_EQ(client.engine->statusText(), QStringLiteral("Connection interrupted, reconnecting..."));
    EXPECT_EQ(host.host.calls.filter("releaseAll").size(), 1) << "the host lets go of held input";
    // 3 s stays under the 4 s at which the next test sees the first restart.
    advance(3s);
    restoreLink();
    advance(5s);
    EXPECT_EQ(restartOffers(), 0u);
    EXPECT_TRUE(client.engine->linkUp());
    EXPECT_EQ(client.engine->statusText(), QStringLiteral("Connected (DTLS-SRTP Encrypted)"));
}

// Timeline with 100 ms steps: the first restart comes at 4 s, then one every 6 s (4, 10, 16, 22,
// 28, 34 s gives six). At 40 s the client gives up instead of sending a seventh.
TEST_F(EngineLinkTest, RestartsAfterFourSecondsThenEverySixAndGivesUpAfterSix) {
    // Approved by the host's user: no password to reconnect with.
    connectClient();
    runTask(host.engine->acceptIncomingRequest(*host.engine->pendingRequest()));
    waitFor([&] { return client.engine->phase() == SessionPhase::connected; });
    ASSERT_EQ(client.engine->phase(), SessionPhase::connected);
    // Restart answers arrive but the path stays down.
    network.autoConnect = false;
    cutLink();
    // 3.9 s: still no restart offer.
    advance(3900ms, 100ms);
    EXPECT_EQ(restartOffers(), 0u);
    // 4.1 s: exactly one restart, and the status text counts it as attempt 1 of 6.
    advance(200ms, 100ms);
    EXPECT_EQ(restartOffers(), 1u);
    EXPECT_EQ(client.engine->statusText(), QStringLiteral("Reconnecting (attempt 1 of 6)..."));
    // The latest offer options recorded by the client's connection ask for an ICE restart.
    EXPECT_EQ(client.currentPc()->offerOptions.back().iceRestart, true);
    advance(6s, 100ms);
    EXPECT_EQ(restartOffers(), 2u);
    // 34.1 s: the offers at 16, 22, 28 and 34 s bring the count to six, and the session is still
    // connected.
    advance(24s, 1s);
    EXPECT_EQ(restartOffers(), 6u);
    EXPECT_EQ(client.engine->phase(), SessionPhase::connected);
    // 40.1 s: with six attempts spent, the client ends the session with the lost-connection error.
    advance(6s, 1s);
    EXPECT_EQ(client.engine->phase(), SessionPhase::idle);
    EXPECT_EQ(client.engine->errorText(), QStringLiteral("Connection lost and could not be restored."));
    EXPECT_EQ(hub.relayedOfType("connect_request").size(), 1u) << "no seamless reconnect without a password";
}

// A Failed state skips the 4 s grace: one restart offer goes out with no time advanced.
TEST_F(EngineLinkTest, FailedRestartsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(connectUnattended());
    network.autoConnect = false;
    cutLink(webrtc::IceConnectionState::Failed);
    EXPECT_EQ(restartOffers(), 1u);
}

// With a password known from connectUnattended, the third attempt (due at 16 s) sends a new
// connect_request instead of another restart offer. The seamless reconnect counter is back to 0
// once connected.
TEST_F(EngineLinkTest, KnownPasswordReconnectsSeamlesslyAtTheThirdAttempt) {
    ASSERT_NO_FATAL_FAILURE(connectUnattended());
    network.autoConnect = false;
    cutLink();
    // 10.1 s: restarts at 4 s and 10 s only.
    advance(4s + 6s + 100ms, 100ms);
    EXPECT_EQ(restartOffers(), 2u);
    // The third attempt opens a fresh session with the remembered password.
    network.autoConnect = true;
    // To 16.1 s, past the third attempt's time; the path now comes up for the fresh session.
    advance(6s, 100ms);
    waitFor([&] {
        return client.engine->phase() == SessionPhase::connected && client.engine->linkUp();
    });
    EXPECT_EQ(hub.relayedOfType("connect_request").size(), 2u);
    EXPECT_EQ(client.engine->phase(), SessionPhase::connected);
    EXPECT_EQ(client.engine->seamlessReconnects(), 0) << "reset once connected";
}

// Only the host's connection drops and no relays are delivered, so no client restart reaches the
// host. The host stays connected through 119 s, is idle by 121 s, and restores the display
// resolution as part of its teardown.
TEST_F(EngineLinkTest, HostGivesUpAfterTwoMinutes) {
    ASSERT_NO_FATAL_FAILURE(connectUnattended());
    // The client is gone for good: it never restarts anything.
    hub.deliverRelays = false;
    host.currentPc()->setIceConnectionState(webrtc::IceConnectionState::Disconnected);
    settle();
    EXPECT_EQ(host.engine->phase(), SessionPhase::connected);
    // 119 s: still inside the host's wait.
    advance(119s, 1s);
    EXPECT_EQ(host.engine->phase(), SessionPhase::connected);
    // 121 s: past 120 s, the host has ended the session.
    advance(2s, 1s);
    EXPECT_EQ(host.engine->phase(), SessionPhase::idle);
    EXPECT_EQ(host.engine->errorText(), QStringLiteral("Connection to the client was lost."));
    EXPECT_TRUE(host.host.calls.contains(QStringLiteral("restoreDisplayResolution()")));
}

// The host's link fails for 30 s, yet every relayed offer in the hub's record comes from the
// client.
TEST_F(EngineLinkTest, HostNeverSendsRestartOffers) {
    ASSERT_NO_FATAL_FAILURE(connectUnattended());
    network.autoConnect = false;
    host.currentPc()->setIceConnectionState(webrtc::IceConnectionState::Failed);
    advance(30s, 1s);
    for (const auto& r : hub.relayed) {
        if (r.message.value("type", "") == "webrtc_offer") {
            EXPECT_EQ(r.from, kClientId);
        }
    }
}

TEST_F(EngineLinkTest, FailureBeforeConnectedEndsTheAttempt) {
    // Holding answers keeps the client in negotiating with no remote description.
    hub.hold = {"webrtc_answer"};
    connectClient();
    runTask(host.engine->acceptIncomingRequest(*host.engine->pendingRequest()));
    settle();
    ASSERT_EQ(client.engine->phase(), SessionPhase::negotiating);
    // The peer connection's own state (not the ICE state) fails before connected. This ends the
    // attempt at once with the firewall text, without any restart.
    client.currentPc()->setConnectionState(webrtc::PeerConnectionState::Failed);
    settle();
    EXPECT_EQ(client.engine->phase(), SessionPhase::idle);
    EXPECT_EQ(client.engine->errorText(),
              QStringLiteral("WebRTC P2P connection failed (network/firewall blocked)."));
}

TEST_F(EngineLinkTest, RestartsPauseWhileSignalingIsDown) {
    ASSERT_NO_FATAL_FAILURE(connectUnattended());
    network.autoConnect = false;
    // With the hub down and the client's last channel dropped, signaling cannot come back until
    // hub.down is cleared.
    hub.down = true;
    client.channels.back()->drop();
    settle();
    ASSERT_FALSE(client.signaling->isConnected());
    cutLink(webrtc::IceConnectionState::Failed);
    EXPECT_EQ(restartOffers(), 0u);
    // The attempt counter stays 0, so time spent waiting for signaling uses none of the six
    // restart attempts.
    EXPECT_EQ(client.engine->iceRestartAttempts(), 0);
    EXPECT_EQ(client.engine->statusText(), QStringLiteral("Waiting for network to restore session..."));
    advance(5s);
    // 5 s later there is still no offer while signaling is down.
    EXPECT_EQ(restartOffers(), 0u);
    // The signaling server is back; the client reconnects on its own back-off
    // and the restarts go on.
    hub.down = false;
    // 70 s in 500 ms steps covers the client's own reconnect back-off. Only the outcome is
    // asserted: signaling is up and at least one restart has gone out.
    advance(70s, 500ms);
    ASSERT_TRUE(client.signaling->isConnected());
    EXPECT_GE(restartOffers(), 1u);
}

// The resume listener sends a ping on pel-control. Two notices 100 ms apart send one ping. When
// neither a pong nor video arrives, the probe restarts ICE within about 2.3 s and marks the link
// down.
TEST_F(EngineLinkTest, ResumeProbe) {
    ASSERT_NO_FATAL_FAILURE(connectUnattended());
    ASSERT_TRUE(client.host.resumeListener);
    auto control = client.currentPc()->channel("pel-control");
    // Counts texts sent on the client's control channel that contain the ping message.
    const auto pings = [&] { return texts(control).filter(R"({"t":"ping"})").size(); };

    // A healthy link answers the ping: nothing happens. Two notices 100 ms
    // apart count once.
    client.host.resumeListener();
    // clock.advance moves the manual clock without settling, so the second notice arrives before
    // the first one's work has run.
    clock.advance(100ms);
    client.host.resumeListener();
    settle();
    EXPECT_EQ(pings(), 1);
    advance(3s);
    EXPECT_EQ(restartOffers(), 0u);
    EXPECT_TRUE(client.engine->linkUp());

    // Pongs and video bytes stop: the probe restarts ICE.
    network.autoConnect = false;
    // The host's control channel stops delivering to the client, so no pong comes back.
    host.currentPc()->channel("pel-control")->deliverToPeer = false;
    client.host.resumeListener();
    settle();
    EXPECT_EQ(pings(), 2);
    // 2.3 s in 100 ms steps is enough for the probe to give up on the pong and send one restart
    // offer.
    advance(2300ms, 100ms);
    EXPECT_EQ(restartOffers(), 1u);
    EXPECT_FALSE(client.engine->linkUp());
}

// A manual reconnect of a connected session sends a second connect_request and ends connected
// under a new session ID. The task gets 20 s to finish.
TEST_F(EngineLinkTest, ManualReconnectOpensAFreshSession) {
    ASSERT_NO_FATAL_FAILURE(connectUnattended());
    const auto firstSession = client.engine->sessionId();
    runTask(client.engine->forceReconnectCurrentSession(), std::chrono::seconds(20));
    waitFor([&] { return client.engine->phase() == SessionPhase::connected; });
    EXPECT_EQ(client.engine->phase(), SessionPhase::connected);
    EXPECT_NE(client.engine->sessionId(), firstSession);
    EXPECT_EQ(hub.relayedOfType("connect_request").size(), 2u);
}

}  // namespace
}  // namespace pellory::test
