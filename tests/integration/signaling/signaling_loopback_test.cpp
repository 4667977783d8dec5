/*
 * Runs LoopbackDesk instances, each with real settings and a real signaling service, against a
 * real signal server process started freshly for every test. Time-bound waits pump the Qt event
 * loop, and the ManualClock is advanced only where a back-off timer has to fire. The tests cover
 * registration and presence, relays in both directions with a server-set fromId, an offline
 * target, a second connection replacing the first, a taken ID forcing a new identity, a killed
 * peer process ending its session, and reconnection after a server restart.
 */
#include <gtest/gtest.h>

#include <QTest>

#include <csignal>
#include <memory>

#include "child_process.h"
#include "loopback_desk.h"
#include "manual_clock.h"
#include "signal_server_process.h"

using namespace std::chrono_literals;
using pellory::SignalingEnvelope;
using pellory::SignalingState;
using pellory::test::ChildProcess;
using pellory::test::LoopbackDesk;
using pellory::test::ManualClock;
using pellory::test::SignalServerProcess;

namespace {

// The real-time limit for every wait. Only the sockets run in real time here.
constexpr int kWaitMs = 5000;

// Every test talks to a real pellory-signal on a free loopback port. The
// services run on a ManualClock: only the sockets move in real time, so no
// test waits for a keep-alive or back-off timer.
class SignalingLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<SignalServerProcess>();
        // The server is part of this build: not finding or starting it is a fault.
        ASSERT_TRUE(server->ok()) << "no signaling server: " << server->error();
        url = QString::fromStdString(server->wsUrl());
    }

    // options is taken by value, so filling in the fixture's URL does not touch the caller's copy.
    std::unique_ptr<LoopbackDesk> desk(LoopbackDesk::Options options = {}) {
        if (options.url.isEmpty()) options.url = url;
        return std::make_unique<LoopbackDesk>(clock, options);
    }

    // connect only starts the connection; this returns false if the service is not connected
    // within kWaitMs.
    static bool connectAndWait(LoopbackDesk& d) {
        d.service->connect();
        return QTest::qWaitFor([&] { return d.service->isConnected(); }, kWaitMs);
    }

    ManualClock clock;
    std::unique_ptr<SignalServerProcess> server;
    QString url;
};

}  // namespace

TEST_F(SignalingLoopback, TwoDesksRegisterSeeEachOtherAndRelayBothWays) {
    // b is given its ID with spaces. The later fromId check on b's answer expects the bare digits,
    // so both spellings must reach the server as the same desk.
    auto a = desk({.deviceId = "111222333", .savedDeskIds = {"444555666"}});
    auto b = desk({.deviceId = "444 555 666", .name = "Desk B", .savedDeskIds = {"111222333"}});
    ASSERT_TRUE(connectAndWait(*a));
    ASSERT_TRUE(connectAndWait(*b));

    a->service->queryPresence();
    // Index 0 is valid because a has exactly one saved desk; the presence answer marks it online.
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->settings->savedDesks()[0].isOnline; }, kWaitMs));

    a->service->sendRelay("s-1", "444 555 666", "connect_request",
                          pellory::connectRequestPayload(true, "quality", false));
    ASSERT_TRUE(QTest::qWaitFor([&] { return b->last("connect_request").has_value(); }, kWaitMs));
    const SignalingEnvelope request = *b->last("connect_request");
    EXPECT_EQ(request.fromId, QString("111222333"));
    EXPECT_EQ(request.sessionId, QString("s-1"));
    ASSERT_TRUE(request.payload);
    EXPECT_EQ(*request.payload, pellory::connectRequestPayload(true, "quality", false));

    b->service->sendRelay("s-1", "111222333", "session_accepted",
                          pellory::sessionAcceptedPayload());
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->last("session_accepted").has_value(); }, kWaitMs));
    EXPECT_EQ(a->last("session_accepted")->fromId, QString("444555666"));
    EXPECT_EQ(a->last("session_accepted")->name, QString("Desk B"));

    // A sender cannot speak for another desk: the server sets "fromId".
    auto spoofed = pellory::buildRelayMessage("ice_candidate", "444555666", "s-1",
                                              pellory::iceCandidatePayload("c", {}, {}));
    spoofed["fromId"] = "999888777";
    // sendRaw passes the forged message through as built, so the fake fromId really reaches the
    // server.
    a->service->sendRaw(spoofed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return b->last("ice_candidate").has_value(); }, kWaitMs));
    // The server replaced the forged value with a's registered ID.
    EXPECT_EQ(b->last("ice_candidate")->fromId, QString("111222333"));
}

TEST_F(SignalingLoopback, RelayToAnOfflineDeskGivesPeerOffline) {
    auto a = desk();
    ASSERT_TRUE(connectAndWait(*a));
    // 987654321 is never registered with the server, so the relay has nowhere to go.
    a->service->sendRelay("s-off", "987654321", "connect_request",
                          pellory::connectRequestPayload(false, "balanced", false));
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->last("peer_offline").has_value(); }, kWaitMs));
    EXPECT_EQ(a->last("peer_offline")->sessionId, QString("s-off"));
}

TEST_F(SignalingLoopback, SecondConnectionOfTheSameDeskReplacesTheFirst) {
    auto first = desk({.deviceId = "222333444"});
    ASSERT_TRUE(connectAndWait(*first));
    // The second desk keeps its own time, so that the first one's can run
    // ahead without starving the second's keep-alive.
    ManualClock secondClock;
    LoopbackDesk second(
        secondClock,
        {.url = url, .deviceId = "222333444", .secret = first->settings->deviceSecret()});
    ASSERT_TRUE(connectAndWait(second));
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->service->state() == SignalingState::replaced; },
                                kWaitMs));
    // The resume call and a ten-minute jump give any reconnect or back-off timer the chance to
    // fire. qWait(50) lets the resulting events run before the state is checked.
    first->service->onAppResumed();
    clock.advance(10min);
    QTest::qWait(50);
    EXPECT_EQ(first->service->state(), SignalingState::replaced) << "no automatic reconnection";
    EXPECT_FALSE(first->service->hasChannel());
    EXPECT_TRUE(second.service->isConnected());
}

TEST_F(SignalingLoopback, OwnedIdGetsANewIdentityAndRegisters) {
    auto owner = desk({.deviceId = "333444555"});
    ASSERT_TRUE(connectAndWait(*owner));
    // This desk has the owner's ID but a fresh secret, so the server will not let it register
    // under that ID.
    auto other = desk({.deviceId = "333444555"});
    other->service->connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return other->service->isConnected(); }, kWaitMs));
    EXPECT_NE(other->settings->deviceId(), "333444555");
    // The user-facing notice shows the lost ID grouped in threes.
    const auto notice = other->service->takeNotice();
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->startsWith("Your Pellory ID 333 444 555 is registered to another device"))
        << notice->toStdString();
}

TEST_F(SignalingLoopback, KilledPeerProcessEndsItsSessions) {
    auto a = desk({.deviceId = "555666777"});
    ASSERT_TRUE(connectAndWait(*a));
    const char* binaryDir = std::getenv("PELLORY_BINARY_DIR");
    ASSERT_NE(binaryDir, nullptr) << "PELLORY_BINARY_DIR is not set";
    const std::string peer =
        std::string(binaryDir) + "/tests/integration/signaling/signaling_test_peer";
    // The peer gets the server URL, its own ID, a's ID as its target, and the session ID. The
    // offscreen platform lets Qt run without a display, and the peer's output goes to a log in the
    // server's work directory.
    ChildProcess child({.args = {peer, url.toStdString(), "666777888", "555666777", "s-kill"},
                        .env = {"QT_QPA_PLATFORM=offscreen"},
                        .logPath = server->workDir() + "/peer.log"});
    ASSERT_TRUE(child.ok()) << child.error();
    // A connect_request arriving at a shows the peer has registered and relayed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->last("connect_request").has_value(); }, kWaitMs));
    EXPECT_EQ(a->last("connect_request")->fromId, QString("666777888"));

    // SIGKILL gives the peer no chance to close its socket. The test expects the server itself to
    // tell a that session s-kill ended, with reason peer_disconnected.
    child.stop(SIGKILL, 1000);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return a->last("session_end", "s-kill").has_value(); }, kWaitMs));
    const auto end = *a->last("session_end", "s-kill");
    EXPECT_EQ(end.fromId, QString("666777888"));
    ASSERT_TRUE(end.payload);
    EXPECT_EQ((*end.payload)["reason"], "peer_disconnected");
}

TEST_F(SignalingLoopback, ReconnectsAfterAServerRestart) {
    // A server of our own, so that it can come back on the same port and
    // with the same registrations.
    const int port = pellory::test::freeTcpPort();
    // Keeping the database in a file lets the registrations survive the restart.
    const std::string db = server->workDir() + "/restart.db";
    // EXPECT rather than ASSERT because the lambda returns a value, and ASSERT can only be used in
    // functions returning void.
    auto start = [&] {
        auto p = std::make_unique<ChildProcess>(
            ChildProcess::Options{.args = {SignalServerProcess::binaryPath(), "--listen",
                                           "127.0.0.1:" + std::to_string(port), "--db", db},
                                  .logPath = server->workDir() + "/restart.log"});
        EXPECT_TRUE(pellory::test::waitForTcpPort(port, kWaitMs, p.get()));
        return p;
    };
    auto own = start();
    auto a =
        desk({.url = QStringLiteral("ws://127.0.0.1:%1/ws").arg(port), .deviceId = "777888999"});
    ASSERT_TRUE(connectAndWait(*a));
    const QString secret = a->settings->deviceSecret();

    // SIGTERM, with up to 5 s for the server to exit, drops a's connection.
    own->stop(SIGTERM, 5000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->service->state() == SignalingState::disconnected; },
                                kWaitMs));
    // The new process uses the same port and database, so a's saved URL and registration both
    // still apply.
    own = start();
    // The first retry comes within 3 s of the loss.
    clock.advance(3s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->service->isConnected(); }, kWaitMs));
    EXPECT_EQ(a->settings->deviceId(), "777888999") << "the ID stayed ours across the restart";
    // An unchanged secret shows a re-registered under its old identity instead of being given a
    // new one.
    EXPECT_EQ(a->settings->deviceSecret(), secret);
}
