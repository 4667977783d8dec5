// Link recovery between two desks in two processes, each in its own network
// namespace (NetnsDesks): cuts of the path between them, of the host's whole
// network and of the signaling server. Needs root; without it every case
// skips and says why.
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desk_runner.h"
#include "netns_desks.h"

namespace pellory::test {
namespace {

constexpr const char* kHostId = NetnsDesks::kHostId;
constexpr const char* kPassword = "recovering desks";

constexpr const char* kConnected = "Connected (DTLS-SRTP Encrypted)";
constexpr const char* kInterrupted = "Connection interrupted, reconnecting...";
constexpr const char* kWaitingForNetwork = "Waiting for network to restore session...";
constexpr const char* kRestoring = "Restoring remote desktop session...";

using Event = DeskRunner::Event;

double monotonicMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool isEvent(const Event& e, const char* name) { return e.value("ev", "") == name; }
bool isState(const Event& e) { return isEvent(e, "state"); }

class TwoDeskRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!desks.netns.ok()) GTEST_SKIP() << desks.error();
        ASSERT_TRUE(desks.ok()) << desks.error();
        QProcess paint;
        paint.start("xsetroot", {"-display", QString::fromStdString(desks.display->name()), "-solid", "#c02040"});
        ASSERT_TRUE(paint.waitForFinished(10000));
    }

    std::unique_ptr<DeskRunner> startDesk(bool host, const std::string& unattended = {}) {
        auto desk = desks.startDesk(host, unattended);
        EXPECT_GE(desk->waitFor([](const Event& e) { return isEvent(e, "ready"); }, 30000), 0)
            << (host ? "host" : "client") << " did not register\n"
            << desk->dump();
        return desk;
    }

    // Host and client connected (unattended when `password` is given, else
    // the host accepts the request), video reaching the client.
    void connectDesks(const std::string& password) {
        host = startDesk(true, password);
        client = startDesk(false);
        if (password.empty()) {
            client->send(std::string("connect ") + kHostId);
            ASSERT_GE(host->waitFor([](const Event& e) { return isEvent(e, "request"); }, 30000), 0)
                << host->dump();
            host->send("accept");
        } else {
            client->send(std::string("connect ") + kHostId + " " + password);
        }
        ASSERT_GE(client->waitForPhase("connected", 40000), 0) << client->dump();
        ASSERT_GE(host->waitForPhase("connected", 20000), 0) << host->dump();
        ASSERT_GE(client->waitFor([](const Event& e) { return isEvent(e, "frame"); }, 30000), 0)
            << client->dump();
    }

    // The first state event at or after `from` showing `status`.
    static int waitForStatus(DeskRunner& desk, const std::string& status, int ms, std::size_t from) {
        return desk.waitFor([&](const Event& e) { return isState(e) && e.value("status", "") == status; },
                            ms, from);
    }
    static bool sawStatus(DeskRunner& desk, const std::string& status, std::size_t from) {
        return waitForStatus(desk, status, 0, from) >= 0;
    }
    // A state event at or after `from` whose phase is not "connected".
    static std::optional<Event> leftConnected(DeskRunner& desk, std::size_t from) {
        desk.poll();
        for (std::size_t i = from; i < desk.events.size(); ++i) {
            const auto& e = desk.events[i];
            if (isState(e) && e.value("phase", "") != "connected") return e;
        }
        return std::nullopt;
    }
    static std::vector<std::string> sessionIds(DeskRunner& desk, std::size_t from = 0) {
        desk.poll();
        std::vector<std::string> ids;
        for (std::size_t i = from; i < desk.events.size(); ++i) {
            if (isEvent(desk.events[i], "session")) ids.push_back(desk.events[i].value("id", ""));
        }
        return ids;
    }
    // Video frames the client rendered in this session, as last reported.
    static long long framesSoFar(DeskRunner& desk) {
        desk.poll();
        for (auto it = desk.events.rbegin(); it != desk.events.rend(); ++it) {
            if (isEvent(*it, "frame")) return it->value("n", 0LL);
        }
        return 0;
    }
    // Waits for a frame report after `from` counting more than `than` frames.
    static bool framesGoOn(DeskRunner& desk, long long than, std::size_t from, int ms = 20000) {
        return desk.waitFor([&](const Event& e) { return isEvent(e, "frame") && e.value("n", 0LL) > than; },
                            ms, from) >= 0;
    }

    // Stops the client's typing and checks that every typed text the client's
    // engine took reached the host's input exactly once and in order.
    void expectEveryTypedTextAppliedOnceInOrder() {
        client->send("typing 0");
        std::vector<long long> sent;
        const auto collectSent = [&] {
            sent.clear();
            client->poll();
            for (const auto& e : client->events)
                if (isEvent(e, "typed") && e.value("ok", false)) sent.push_back(e.value("n", -1LL));
        };
        QTest::qWait(300);
        collectSent();
        ASSERT_FALSE(sent.empty());
        const std::string last = std::to_string(sent.back()) + " ";
        host->waitFor([&](const Event& e) { return e.value("method", "") == "typeText" && e.value("text", "") == last; },
                      30000);
        host->poll();
        std::vector<long long> applied;
        for (const auto& e : host->events) {
            if (e.value("method", "") == "typeText") applied.push_back(std::stoll(e.value("text", "-1")));
        }
        EXPECT_EQ(applied, sent) << "typed texts applied on the host differ from those sent";
    }

    NetnsDesks desks;
    std::unique_ptr<DeskRunner> host;
    std::unique_ptr<DeskRunner> client;
};

// The path between the desks dies for 10 s while video and input flow: both
// show the outage, then carry on in the same session; every typed text sent
// before and during the cut is applied once and in order; video resumes.
TEST_F(TwoDeskRecoveryTest, TenSecondCutKeepsTheSessionAndEveryReliableMessage) {
    connectDesks(kPassword);
    const auto clientFrom = client->events.size();
    const auto hostFrom = host->events.size();
    client->send("typing 50");
    ASSERT_GE(host->waitFor([](const Event& e) { return e.value("text", "") == "20 "; }, 20000, hostFrom), 0)
        << host->dump();

    const double cutAt = monotonicMs();
    const auto clientCut = client->events.size();
    const auto hostCut = host->events.size();
    ASSERT_TRUE(desks.netns.cut()) << desks.netns.error().toStdString();
    ASSERT_GE(waitForStatus(*client, kInterrupted, 15000, clientCut), 0) << client->dump();
    ASSERT_GE(waitForStatus(*host, kInterrupted, 15000, hostCut), 0) << host->dump();
    EXPECT_FALSE(client->lastState().value("linkUp", true));
    QTest::qWait(int(std::max(0.0, 10000 - (monotonicMs() - cutAt))));

    const long long framesBefore = framesSoFar(*client);
    const auto clientBack = client->events.size();
    const auto hostBack = host->events.size();
    ASSERT_TRUE(desks.netns.restore()) << desks.netns.error().toStdString();
    ASSERT_GE(waitForStatus(*client, kConnected, 30000, clientBack), 0) << client->dump();
    ASSERT_GE(waitForStatus(*host, kConnected, 30000, hostBack), 0) << host->dump();
    EXPECT_TRUE(framesGoOn(*client, framesBefore, clientBack)) << "video did not resume\n" << client->dump();
    // Input arrives again (by time: events are read only when waited for).
    const double backAt = monotonicMs();
    EXPECT_GE(host->waitFor(
                  [&](const Event& e) { return e.value("method", "") == "typeText" && e.value("mono", 0.0) >= backAt; },
                  10000, hostBack),
              0);

    expectEveryTypedTextAppliedOnceInOrder();
    // Texts typed while the path was dead count among them.
    client->poll();
    int typedDuringCut = 0;
    for (std::size_t i = clientCut; i < clientBack; ++i) {
        typedDuringCut += isEvent(client->events[i], "typed") && client->events[i].value("ok", false);
    }
    EXPECT_GT(typedDuringCut, 50);
    // The held input was released when the host noticed the outage.
    const auto calls = host->hostCalls(hostCut);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "releaseAll"), calls.end());
    // One session throughout.
    EXPECT_EQ(leftConnected(*client, clientFrom), std::nullopt);
    EXPECT_EQ(leftConnected(*host, hostFrom), std::nullopt);
    EXPECT_EQ(sessionIds(*client).size(), 1u);
    EXPECT_EQ(sessionIds(*host).size(), 1u);
}

// The signaling server restarts during a session: the session goes on
// untouched, and both desks come back to the new server.
TEST_F(TwoDeskRecoveryTest, SignalingRestartLeavesTheSessionRunning) {
    connectDesks(kPassword);
    const auto clientFrom = client->events.size();
    const auto hostFrom = host->events.size();
    client->send("typing 100");
    desks.stopServer();
    const auto signalingDown = [](const Event& e) { return isEvent(e, "signaling") && !e.value("connected", true); };
    ASSERT_GE(client->waitFor(signalingDown, 20000, clientFrom), 0) << client->dump();
    ASSERT_GE(host->waitFor(signalingDown, 20000, hostFrom), 0) << host->dump();
    // Video (one refresh a second of the still screen) and input go on
    // without the server.
    const long long frames = framesSoFar(*client);
    const auto hostDown = host->events.size();
    const double downAt = monotonicMs();
    EXPECT_TRUE(framesGoOn(*client, frames + 2, client->events.size()));
    EXPECT_GE(host->waitFor(
                  [&](const Event& e) { return e.value("method", "") == "typeText" && e.value("mono", 0.0) >= downAt; },
                  10000, hostDown),
              0);

    ASSERT_TRUE(desks.restartServer()) << desks.server->error();
    const auto signalingUp = [](const Event& e) { return isEvent(e, "signaling") && e.value("connected", false); };
    ASSERT_GE(client->waitFor(signalingUp, 90000, clientFrom), 0) << client->dump();
    ASSERT_GE(host->waitFor(signalingUp, 90000, hostFrom), 0) << host->dump();
    expectEveryTypedTextAppliedOnceInOrder();
    EXPECT_EQ(leftConnected(*client, clientFrom), std::nullopt) << client->dump();
    EXPECT_EQ(leftConnected(*host, hostFrom), std::nullopt) << host->dump();
    EXPECT_EQ(client->lastState()["status"], kConnected);
    EXPECT_EQ(sessionIds(*client).size(), 1u);

    // The end still reaches the host.
    const auto hostEnd = host->events.size();
    client->send("end");
    EXPECT_GE(host->waitForPhase("idle", 20000, hostEnd), 0) << host->dump();
}

// The path dies while the server is down as well: the client waits for the
// network, and once the server is back and ICE restarts have not brought the
// path back, it opens a fresh session with the remembered password, which
// the host accepts in place of the old one.
TEST_F(TwoDeskRecoveryTest, CutWhileSignalingIsDownEndsInASeamlessReconnect) {
    connectDesks(kPassword);
    const auto clientFrom = client->events.size();
    const auto hostFrom = host->events.size();
    const auto firstSession = sessionIds(*client);
    ASSERT_EQ(firstSession.size(), 1u);
    desks.stopServer();
    ASSERT_TRUE(desks.netns.cut()) << desks.netns.error().toStdString();
    ASSERT_GE(waitForStatus(*client, kInterrupted, 15000, clientFrom), 0) << client->dump();
    ASSERT_GE(waitForStatus(*client, kWaitingForNetwork, 20000, clientFrom), 0) << client->dump();
    ASSERT_GE(waitForStatus(*host, kInterrupted, 15000, hostFrom), 0) << host->dump();

    ASSERT_TRUE(desks.restartServer()) << desks.server->error();
    // ICE restarts over the new server cannot help while the path is dead;
    // after two of them the client restores the session on its own.
    ASSERT_GE(waitForStatus(*client, kRestoring, 90000, clientFrom), 0) << client->dump();
    ASSERT_TRUE(desks.netns.restore()) << desks.netns.error().toStdString();
    const auto clientBack = client->events.size();
    ASSERT_GE(client->waitFor(
                  [](const Event& e) {
                      return isState(e) && e.value("phase", "") == "connected" && e.value("status", "") == kConnected;
                  },
                  60000, clientBack),
              0)
        << client->dump();
    const auto ids = sessionIds(*client, clientFrom);
    ASSERT_FALSE(ids.empty()) << "no fresh session";
    EXPECT_NE(ids.back(), firstSession.front());
    EXPECT_TRUE(sawStatus(*client, "Reconnecting (attempt 1 of 6)...", clientFrom));
    // The reconnect went through without asking for a password.
    for (std::size_t i = clientFrom; i < client->events.size(); ++i)
        EXPECT_FALSE(client->events[i].value("awaitingPassword", false)) << client->events[i].dump();
    ASSERT_GE(host->waitFor(
                  [](const Event& e) {
                      return isState(e) && e.value("phase", "") == "connected" && e.value("status", "") == kConnected;
                  },
                  30000, hostFrom),
              0)
        << host->dump();
    EXPECT_EQ(host->lastState()["phase"], "connected");
    EXPECT_TRUE(framesGoOn(*client, 0, clientBack)) << "no video in the fresh session";
}

// The host's side of the network is gone for longer than the host waits: the
// client runs out of restarts and ends with its text; the host gives up after
// two minutes with its own and puts cursor, input and resolution back.
TEST_F(TwoDeskRecoveryTest, CutLongerThanTheHostWaitsEndsBothSides) {
    // Attended, so that the client has no password to open a fresh session
    // with.
    connectDesks("");
    const auto clientFrom = client->events.size();
    const auto hostFrom = host->events.size();
    const double cutAt = monotonicMs();
    ASSERT_TRUE(desks.netns.cut()) << desks.netns.error().toStdString();
    desks.hostPath->setOpen(false);
    ASSERT_GE(waitForStatus(*host, kInterrupted, 15000, hostFrom), 0) << host->dump();
    const int clientEnd = client->waitFor(
        [](const Event& e) { return isState(e) && e.value("phase", "") == "idle"; }, 90000, clientFrom);
    ASSERT_GE(clientEnd, 0) << client->dump();
    EXPECT_EQ(client->events[std::size_t(clientEnd)].value("error", ""), "Connection lost and could not be restored.")
        << client->dump();
    EXPECT_TRUE(sawStatus(*client, "Reconnecting (attempt 6 of 6)...", clientFrom));

    const int hostEnd = host->waitForPhase("idle", 150000, hostFrom);
    ASSERT_GE(hostEnd, 0) << host->dump();
    const double hostGaveUp = host->events[std::size_t(hostEnd)].value("mono", 0.0) - cutAt;
    std::printf("client ended %.1f s after the cut, host %.1f s\n",
                (client->events[std::size_t(clientEnd)].value("mono", 0.0) - cutAt) / 1000, hostGaveUp / 1000);
    EXPECT_EQ(host->events[std::size_t(hostEnd)].value("error", ""), "Connection to the client was lost.");
    // Two minutes from the host noticing the outage (a few seconds after
    // the cut), not earlier.
    EXPECT_GE(hostGaveUp, 120000);
    host->waitFor([](const Event& e) { return e.value("method", "") == "restoreDisplayResolution"; }, 15000,
                  std::size_t(hostEnd));
    const auto calls = host->hostCalls(std::size_t(hostEnd));
    for (const char* step : {"setCursorVisible(true)", "releaseAll", "restoreDisplayResolution"}) {
        EXPECT_NE(std::find(calls.begin(), calls.end(), step), calls.end()) << "not restored: " << step;
    }
}

}  // namespace
}  // namespace pellory::test
