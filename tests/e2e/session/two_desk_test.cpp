// Two desks in two processes: the real signaling server on loopback, real
// webrtcbin peers with the link layer, the host capturing a private Xvfb
// display through the real host agent plug-in.
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "desk_runner.h"
#include "redis_server_process.h"
#include "signal_server_process.h"
#include "xvfb_display.h"

namespace pellory::test {
namespace {

constexpr const char* kHostId = "222222222";
constexpr const char* kClientId = "111111111";
constexpr const char* kPassword = "two desks, one secret";
// What the host's screen shows: a solid colour the client must see.
constexpr int kRed = 0xc0, kGreen = 0x20, kBlue = 0x40;

using Event = DeskRunner::Event;

class TwoDeskTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.error();
        ASSERT_TRUE(display.ok()) << display.error();
        ASSERT_TRUE(dirs.isValid());
        QProcess paint;
        // QString::arg with width 2, base 16 and '0' padding turns each channel into two hex
        // digits, so the three calls give "#c02040" as xsetroot's solid colour for the whole root
        // window of this test's display.
        paint.start("xsetroot", {"-display", QString::fromStdString(display.name()), "-solid",
                                 QStringLiteral("#%1%2%3").arg(kRed, 2, 16, QChar('0'))
                                     .arg(kGreen, 2, 16, QChar('0'))
                                     .arg(kBlue, 2, 16, QChar('0'))});
        // If xsetroot cannot start or runs past 10 s, waitForFinished returns false and SetUp
        // fails here; a fatal failure in SetUp means the test body is not run.
        ASSERT_TRUE(paint.waitForFinished(10000));
        ASSERT_EQ(paint.exitCode(), 0);
    }

    // Each desk gets its own subdirectory named after its ID under the shared temporary dir, so
    // desks with different IDs keep separate state. An empty signalUrl falls back to this
    // fixture's server, and only a host desk is given the Xvfb display.
    std::unique_ptr<DeskRunner> startDesk(const std::string& id, const std::string& name,
                                          bool host, const std::string& unattended = {},
                                          const std::string& signalUrl = {}) {
        const std::string dir = dirs.path().toStdString() + "/" + id;
        QDir().mkpath(QString::fromStdString(dir));
        DeskRunner::Options options;
        options.id = id;
        options.name = name;
        options.signalUrl = signalUrl.empty() ? server.wsUrl() : signalUrl;
        options.dir = dir;
        options.unattended = unattended;
        options.hostAgent = host;
        options.display = host ? display.name() : std::string();
        auto desk = std::make_unique<DeskRunner>(options);
        // This uses EXPECT rather than ASSERT because gtest's fatal assertions cannot appear in a
        // function that returns a value. A desk that never reports "ready" is still returned, and
        // the test then fails at its later waits.
        EXPECT_GE(desk->waitFor([](const Event& e) { return e.value("ev", "") == "ready"; }, 20000), 0)
            << name << " did not register";
        return desk;
    }
    // The default unattended password makes connects carrying kPassword go straight through.
    // Passing an empty string, as the attended test does, leaves the host without one.
    std::unique_ptr<DeskRunner> startHost(const std::string& unattended = kPassword) {
        return startDesk(kHostId, "Host Desk", true, unattended);
    }
    std::unique_ptr<DeskRunner> startClient(const std::string& id = kClientId) {
        return startDesk(id, "Client Desk", false);
    }
    static bool isState(const Event& e) { return e.value("ev", "") == "state"; }

    SignalServerProcess server;
    // The width and height here are the 1280x720 that the first test expects in the client's frame
    // event.
    XvfbDisplay display{XvfbDisplay::Options{1280, 720, 24, {"-noreset"}}};
    QTemporaryDir dirs;
};

TEST_F(TwoDeskTest, UnattendedConnectShowsTheHostScreen) {
    auto host = startHost();
    auto client = startClient();
    // The connect command takes the form "connect <id> <password>"; without the password it
    // becomes an attended request.
    client->send(std::string("connect ") + kHostId + " " + kPassword);
    ASSERT_GE(client->waitForPhase("connected", 30000), 0) << client->lastState().dump();
    ASSERT_GE(host->waitForPhase("connected", 10000), 0) << host->lastState().dump();
    EXPECT_EQ(client->lastState()["status"], "Connected (DTLS-SRTP Encrypted)");
    const int frame = client->waitFor(
        [](const Event& e) { return e.value("ev", "") == "frame"; }, 20000);
    ASSERT_GE(frame, 0) << "no video frame reached the client";
    // The index that waitFor returns points into the runner's events, which is how the matching
    // frame event is read back.
    const auto& f = client->events[std::size_t(frame)];
    EXPECT_EQ(f["w"], 1280);
    EXPECT_EQ(f["h"], 720);
    // The tolerance of 40 per channel allows for encoding loss. For red, 0xc0 is 192, so any value
    // from 152 to 232 passes.
    EXPECT_NEAR(f["r"].get<int>(), kRed, 40) << f.dump();
    EXPECT_NEAR(f["g"].get<int>(), kGreen, 40) << f.dump();
    EXPECT_NEAR(f["b"].get<int>(), kBlue, 40) << f.dump();
}

TEST_F(TwoDeskTest, WrongPasswordReopensThePromptAndRepeatedFailuresLockOut) {
    auto host = startHost();
    auto client = startClient();
    client->send(std::string("connect ") + kHostId + " not it");
    const auto prompt = [](const Event& e) {
        return e.value("ev", "") == "state" && e.value("awaitingPassword", false);
    };
    ASSERT_GE(client->waitFor(prompt, 30000), 0) << client->lastState().dump();
    EXPECT_EQ(client->lastState()["error"], "Invalid unattended password");
    // A wrong password leaves the host in the authenticating phase, waiting for another try,
    // rather than ending the session.
    EXPECT_EQ(host->lastState()["phase"], "authenticating");
    // Four more wrong passwords: the fifth failure locks.
    for (int i = 0; i < 4; ++i) {
        // Recording the event count before sending limits the waits below to events that arrive
        // after this attempt.
        const auto from = client->events.size();
        client->send("password wrong again " + std::to_string(i));
        ASSERT_GE(client->waitFor(
                      [&](const Event& e) {
                          return isState(e) && (e.value("awaitingPassword", false) ||
                                                e.value("phase", "") == "idle");
                      },
                      30000, from),
                  0);
        // The prompt closes first; wait for the outcome of this attempt.
        client->waitFor(
            [&](const Event& e) {
                // The "Verifying..." status is excluded so that this match is the outcome of the
                // attempt, not the intermediate state. Its result is not asserted; the lockout
                // check after the loop decides the test.
                return isState(e) && e.value("status", "") != "Verifying unattended access password..." &&
                       (e.value("awaitingPassword", false) || e.value("phase", "") == "idle");
            },
            30000, from + 1);
    }
    ASSERT_GE(client->waitFor(
                  [](const Event& e) {
                      return isState(e) && e.value("phase", "") == "idle" &&
                             e.value("error", "").find("Too many failed password attempts") !=
                                 std::string::npos;
                  },
                  30000),
              0)
        << client->lastState().dump();
    // rfind(prefix, 0) returns 0 only when the error starts with the prefix. So the lockout text
    // must come after "Invalid unattended password. " in the same message.
    EXPECT_EQ(client->lastState()["error"].get<std::string>().rfind("Invalid unattended password. ", 0), 0u);
}

TEST_F(TwoDeskTest, AttendedRequestsAcceptedRejectedAndLeftToExpire) {
    // An empty unattended password makes every connect an attended request that the host's user
    // must answer.
    auto host = startHost("");
    auto client = startClient();
    const auto request = [](const Event& e) { return e.value("ev", "") == "request"; };

    // Accepted.
    client->send(std::string("connect ") + kHostId);
    auto at = host->waitFor(request, 20000);
    ASSERT_GE(at, 0);
    // The request event names the requesting desk, here the client's default ID.
    EXPECT_EQ(host->events[std::size_t(at)]["from"], kClientId);
    host->send("accept");
    ASSERT_GE(client->waitForPhase("connected", 30000), 0) << client->lastState().dump();
    client->send("end");
    // Searching from the request's index ignores the host's idle state from before the session, so
    // this matches only the idle that follows "end".
    ASSERT_GE(host->waitForPhase("idle", 20000, std::size_t(at)), 0);
    // This wait is not asserted; it only lets the client settle before the next round starts.
    client->waitForPhase("idle", 10000);

    // Declined.
    auto from = host->events.size();
    // Both desks' event counts are taken before the new connect, so earlier rounds' requests and
    // errors cannot satisfy this round's waits.
    auto clientFrom = client->events.size();
    client->send(std::string("connect ") + kHostId);
    ASSERT_GE(host->waitFor(request, 20000, from), 0);
    host->send("reject");
    ASSERT_GE(client->waitFor(
                  [](const Event& e) {
                      return isState(e) && e.value("phase", "") == "idle" &&
                             e.value("error", "") == "Connection declined by host";
                  },
                  20000, clientFrom),
              0)
        << client->lastState().dump();

    // Left unanswered: the client gives up after 30 s and withdraws it.
    from = host->events.size();
    clientFrom = client->events.size();
    client->send(std::string("connect ") + kHostId);
    ASSERT_GE(host->waitFor(request, 20000, from), 0);
    // The 45 s limit covers the client's 30 s give-up plus margin.
    ASSERT_GE(client->waitFor(
                  [](const Event& e) {
                      return isState(e) && e.value("phase", "") == "idle" &&
                             e.value("error", "") == "No response from remote desk (timed out).";
                  },
                  45000, clientFrom),
              0)
        << client->lastState().dump();
    // The host also returns to idle once the client withdraws the unanswered request.
    ASSERT_GE(host->waitForPhase("idle", 10000, from), 0) << host->lastState().dump();
}

TEST_F(TwoDeskTest, SecondClientIsTurnedAwayWhileTheHostIsBusy) {
    auto host = startHost();
    auto client = startClient();
    client->send(std::string("connect ") + kHostId + " " + kPassword);
    ASSERT_GE(client->waitForPhase("connected", 30000), 0);
    // A third desk ID, different from both the host and the first client, so it registers as a
    // separate desk.
    auto second = startClient("333333333");
    second->send(std::string("connect ") + kHostId + " " + kPassword);
    ASSERT_GE(second->waitFor(
                  [](const Event& e) {
                      return isState(e) && e.value("error", "") == "Host is busy in another session";
                  },
                  20000),
              0)
        << second->lastState().dump();
    // The busy refusal must leave the running session untouched on both sides.
    EXPECT_EQ(host->lastState()["phase"], "connected");
    EXPECT_EQ(client->lastState()["phase"], "connected");
}

TEST_F(TwoDeskTest, ClientEndLeavesBothIdleAndTheHostRestored) {
    auto host = startHost();
    auto client = startClient();
    client->send(std::string("connect ") + kHostId + " " + kPassword);
    ASSERT_GE(client->waitForPhase("connected", 30000), 0);
    ASSERT_GE(host->waitForPhase("connected", 10000), 0);
    const auto from = host->events.size();
    client->send("end");
    ASSERT_GE(client->waitForPhase("idle", 10000), 0);
    ASSERT_GE(host->waitForPhase("idle", 10000, from), 0);
    // The teardown's restore steps run after the host went idle.
    host->waitFor([](const Event& e) { return e.value("method", "") == "restoreDisplayResolution"; },
                  10000, from);
    const auto calls = host->hostCalls(from);
    const std::vector<std::string> restore{"stopAudioCapture", "setCursorVisible(true)", "releaseAll",
                                           "restoreDisplayResolution"};
    auto it = calls.begin();
    for (const auto& step : restore) {
        // Each search starts at the previous match, so the steps must appear in this order. Once
        // one is missing, `it` is end(), and every later step is reported missing too.
        it = std::find(it, calls.end(), step);
        EXPECT_NE(it, calls.end()) << "missing or out of order: " << step;
    }
    // An orderly end by the client leaves no error text on the host.
    EXPECT_EQ(host->lastState()["error"], "");
}

TEST_F(TwoDeskTest, HostKilledEndsTheClientWithItsErrorText) {
    auto host = startHost();
    auto client = startClient();
    client->send(std::string("connect ") + kHostId + " " + kPassword);
    ASSERT_GE(client->waitForPhase("connected", 30000), 0);
    // Video flows: both link layers have greeted each other, so each now
    // notices the other's silence.
    ASSERT_GE(client->waitFor([](const Event& e) { return e.value("ev", "") == "frame"; }, 20000), 0);
    const auto from = client->events.size();
    host->kill();
    // The link layer notices the silence within seconds; restarts go
    // unanswered and the seamless reconnect finds the desk offline.
    // (A seamless reconnect passes through idle without an error first.)
    const int end = client->waitFor(
        [](const Event& e) {
            // The non-empty error tells the final idle apart from the idle that a seamless
            // reconnect passes through.
            return isState(e) && e.value("phase", "") == "idle" && !e.value("error", "").empty();
        },
        90000, from);
    ASSERT_GE(end, 0) << client->dump();
    const auto error = client->events[std::size_t(end)].value("error", "");
    // Either text is accepted, depending on whether the reconnect finds the desk offline or gives
    // up.
    EXPECT_TRUE(error == "Target desk is offline" ||
                error == "Connection lost and could not be restored.")
        << error << "\n"
        << client->dump();
    // With a timeout of 0, this checks that the reconnecting status is already among the client's
    // events recorded since the kill.
    const bool interrupted = client->waitFor(
                                 [](const Event& e) {
                                     return isState(e) && e.value("status", "") ==
                                                              "Connection interrupted, reconnecting...";
                                 },
                                 0, from) >= 0;
    EXPECT_TRUE(interrupted) << "the outage was shown before the session ended";
}

// Two signaling nodes sharing Redis: the desks register on different nodes
// and meet across them.
TEST_F(TwoDeskTest, DesksOnDifferentSignalingNodesConnect) {
    // One Redis instance, and both signaling nodes get the same --redis URL, so a registration on
    // one node can be found from the other.
    RedisServerProcess redis;
    ASSERT_TRUE(redis.ok()) << redis.error();
    SignalServerProcess::Options cluster;
    cluster.extraArgs = {"--redis", redis.url()};
    SignalServerProcess nodeA(cluster);
    SignalServerProcess nodeB(cluster);
    ASSERT_TRUE(nodeA.ok()) << nodeA.error();
    ASSERT_TRUE(nodeB.ok()) << nodeB.error();
    // The host registers on node A and the client on node B. The connect therefore has to cross
    // nodes to reach the host.
    auto host = startDesk(kHostId, "Host Desk", true, kPassword, nodeA.wsUrl());
    auto client = startDesk(kClientId, "Client Desk", false, {}, nodeB.wsUrl());
    client->send(std::string("connect ") + kHostId + " " + kPassword);
    ASSERT_GE(client->waitForPhase("connected", 30000), 0) << client->dump();
    ASSERT_GE(host->waitForPhase("connected", 10000), 0) << host->dump();
    ASSERT_GE(client->waitFor([](const Event& e) { return e.value("ev", "") == "frame"; }, 20000), 0);
    const auto from = host->events.size();
    client->send("end");
    // The client's "end" goes out through node B, so the host on node A turning idle shows that
    // session messages pass between nodes in both directions.
    EXPECT_GE(host->waitForPhase("idle", 10000, from), 0) << "the end crossed the nodes";
}

}  // namespace
}  // namespace pellory::test
