#include <gtest/gtest.h>

#include <csignal>

#include "peer_session.h"

namespace pellory::test {
namespace {

const QString kPeer = QStringLiteral(LINK_PEER);

void expectReliableDelivery(const Json& receiverReport, const Json& senderReport) {
    for (const char* label : {"pel-control", "pel-events"}) {
        SCOPED_TRACE(label);
        ASSERT_TRUE(receiverReport["channels"].contains(label));
        const Json& got = receiverReport["channels"][label];
        const long long sent = senderReport["sent"].value(label, -1LL);
        EXPECT_GT(sent, 0);
        // Every message exactly once, in order: as many as were sent, the next
        // expected number right after the last one, nothing repeated or skipped.
        EXPECT_EQ(got.value("received", -1LL), sent);
        EXPECT_EQ(got.value("next", -1LL), sent);
        EXPECT_EQ(got.value("duplicates", -1LL), 0);
        EXPECT_EQ(got.value("gaps", -1LL), 0);
    }
}

// Waits until both peers have reported `state` since `since`.
bool bothReach(const PeerSession& session, const std::string& state, double since, int limitMs) {
    return PeerSession::waitFor(
        [&] { return session.client->reached(state, since) && session.host->reached(state, since); },
        limitMs);
}

// The path between the two processes dies for 10 s while video and messages
// flow: both sides notice within 5 s, and after the link returns an ICE
// restart brings back video, all channels and every reliable message.
TEST(LinkRecovery, CutDuringSessionIsNoticedAndRestartRecoversEverything) {
    NetnsPair netns;
    if (!netns.ok())
        GTEST_SKIP() << "network namespaces unavailable: " << netns.error().toStdString();
    PeerSession session(kPeer, &netns, {});
    ASSERT_TRUE(session.connect()) << session.dump();
    ASSERT_TRUE(PeerSession::waitFor([&] { return session.client->frames > 10; }, 15000))
        << session.dump();
    session.client->send({{"cmd", "stream"}, {"on", true}});
    session.host->send({{"cmd", "stream"}, {"on", true}});
    QTest::qWait(1000);

    const double cutAt = monotonicMs();
    ASSERT_TRUE(netns.cut()) << netns.error().toStdString();
    ASSERT_TRUE(bothReach(session, "disconnected", cutAt, 8000));
    const double clientNoticed = *session.client->reached("disconnected", cutAt) - cutAt;
    const double hostNoticed = *session.host->reached("disconnected", cutAt) - cutAt;
    std::printf("noticed after %.0f ms (client), %.0f ms (host)\n", clientNoticed, hostNoticed);
    EXPECT_LE(clientNoticed, 5000);
    EXPECT_LE(hostNoticed, 5000);

    QTest::qWait(int(std::max(0.0, 10000 - (monotonicMs() - cutAt))));
    // Timed from the moment the link is brought back: traffic can pass
    // before the interfaces report themselves operationally up.
    const double restoredAt = monotonicMs();
    const long long framesBefore = session.client->frames;
    ASSERT_TRUE(netns.restore()) << netns.error().toStdString();
    session.client->send({{"cmd", "restart"}});
    ASSERT_TRUE(bothReach(session, "connected", restoredAt, 15000))
        << "client " << session.client->pc << ", host " << session.host->pc;
    ASSERT_TRUE(
        PeerSession::waitFor([&] { return session.client->frames > framesBefore + 5; }, 10000));
    const auto rtt = session.ping();
    ASSERT_TRUE(rtt) << "no control round trip after the restart";
    std::printf("recovered: connected %.0f ms after the link returned; round trip %.1f ms\n",
                *session.client->reached("connected", restoredAt) - restoredAt, *rtt);
    EXPECT_EQ(session.client->openChannels(), 4);
    EXPECT_EQ(session.host->openChannels(), 4);

    session.client->send({{"cmd", "stream"}, {"on", false}});
    session.host->send({{"cmd", "stream"}, {"on", false}});
    QTest::qWait(3000);  // let the last messages arrive
    const auto clientReport = session.report(*session.client);
    const auto hostReport = session.report(*session.host);
    ASSERT_TRUE(clientReport && hostReport);
    expectReliableDelivery(*hostReport, *clientReport);
    expectReliableDelivery(*clientReport, *hostReport);
    // The unordered lossy channel works again too.
    EXPECT_GT((*hostReport)["channels"]["pel-input"].value("received", 0LL), 0);
}

// An ICE restart made while the path is dead cannot complete; when the path
// returns, the link must come back without waiting for another restart.
// The path returns soon after the restart (its checks still retransmitting)
// and long after it (every check given up). No second restart is sent: the
// old behaviour never recovered here.
TEST(LinkRecovery, RestartDuringCutRecoversWhenThePathReturns) {
    struct Case {
        const char* name;
        int returnAfterRestartMs;
    };
    for (const Case& c : {Case{"soon after the restart", 1000}, Case{"long after it", 6000}}) {
        SCOPED_TRACE(c.name);
        NetnsPair netns;
        if (!netns.ok())
            GTEST_SKIP() << "network namespaces unavailable: " << netns.error().toStdString();
        PeerSession session(kPeer, &netns, {.plain = false, .video = true});
        ASSERT_TRUE(session.connect()) << session.dump();
        ASSERT_TRUE(PeerSession::waitFor([&] { return session.client->frames > 5; }, 15000))
            << session.dump();

        const double cutAt = monotonicMs();
        ASSERT_TRUE(netns.cut()) << netns.error().toStdString();
        ASSERT_TRUE(bothReach(session, "disconnected", cutAt, 8000));
        const size_t hostFrom = session.host->events.size();
        session.client->send({{"cmd", "restart"}});
        // The restart is negotiated through signaling, which still works.
        ASSERT_TRUE(PeerSession::waitFor(
            [&] {
                const auto answer = session.host->last("sdp", hostFrom);
                return answer && answer->value("type", "") == "answer";
            },
            5000))
            << "the host never answered the restart";
        const double restartedAt = monotonicMs();
        QTest::qWait(int(std::max(0.0, c.returnAfterRestartMs - (monotonicMs() - restartedAt))));
        EXPECT_NE(session.client->pc, "connected") << "the restart cannot have completed";

        const double restoredAt = monotonicMs();
        const long long framesBefore = session.client->frames;
        ASSERT_TRUE(netns.restore()) << netns.error().toStdString();
        // A restart waits 6 s for the next one; well below that.
        ASSERT_TRUE(bothReach(session, "connected", restoredAt, 4000))
            << "client " << session.client->pc << ", host " << session.host->pc;
        ASSERT_TRUE(session.ping(4000)) << "no control round trip after the path returned";
        const double pingedAt = monotonicMs();
        ASSERT_TRUE(PeerSession::waitFor(
            [&] { return session.client->frames > framesBefore + 2; }, 4000))
            << "no video after the path returned";
        std::printf("%s: connected %.0f ms (client) / %.0f ms (host) after the path returned, "
                    "control round trip done by %.0f ms, video by %.0f ms\n",
                    c.name, *session.client->reached("connected", restoredAt) - restoredAt,
                    *session.host->reached("connected", restoredAt) - restoredAt,
                    pingedAt - restoredAt, monotonicMs() - restoredAt);
        EXPECT_EQ(session.client->openChannels(), 4);
        EXPECT_EQ(session.host->openChannels(), 4);
    }
}

// A path that stays dead ends in "failed" on both sides.
TEST(LinkRecovery, LongCutEndsInFailed) {
    NetnsPair netns;
    if (!netns.ok())
        GTEST_SKIP() << "network namespaces unavailable: " << netns.error().toStdString();
    PeerSession session(kPeer, &netns, {.plain = false, .video = false});
    ASSERT_TRUE(session.connect()) << session.dump();
    const double cutAt = monotonicMs();
    ASSERT_TRUE(netns.cut());
    ASSERT_TRUE(bothReach(session, "failed", cutAt, 60000))
        << "client " << session.client->pc << ", host " << session.host->pc;
    std::printf("failed after %.0f ms (client), %.0f ms (host)\n",
                *session.client->reached("failed", cutAt) - cutAt,
                *session.host->reached("failed", cutAt) - cutAt);
    EXPECT_TRUE(session.client->reached("disconnected", cutAt));
}

// A peer that is stopped or killed is noticed by the other side within 5 s;
// a stopped one that continues is seen again.
TEST(LinkRecovery, StoppedAndKilledPeersAreNoticed) {
    PeerSession session(kPeer, nullptr, {.plain = false, .video = false});
    ASSERT_TRUE(session.connect()) << session.dump();

    double at = monotonicMs();
    ASSERT_EQ(::kill(session.host->pid(), SIGSTOP), 0);
    ASSERT_TRUE(PeerSession::waitFor(
        [&] { return session.client->reached("disconnected", at).has_value(); }, 8000));
    const double stopNoticed = *session.client->reached("disconnected", at) - at;
    EXPECT_LE(stopNoticed, 5000);
    ::kill(session.host->pid(), SIGCONT);
    at = monotonicMs();
    ASSERT_TRUE(PeerSession::waitFor(
        [&] { return session.client->reached("connected", at).has_value(); }, 8000));
    EXPECT_TRUE(session.ping());

    at = monotonicMs();
    ASSERT_EQ(::kill(session.client->pid(), SIGKILL), 0);
    ASSERT_TRUE(PeerSession::waitFor(
        [&] { return session.host->reached("disconnected", at).has_value(); }, 8000));
    const double killNoticed = *session.host->reached("disconnected", at) - at;
    EXPECT_LE(killNoticed, 5000);
    std::printf("SIGSTOP noticed after %.0f ms, SIGKILL after %.0f ms\n", stopNoticed, killNoticed);
}

// An ICE restart that needs no network namespaces, so it runs on every
// machine: the host process is frozen past the liveness threshold while
// messages flow, then resumed, and the client restarts ICE. Every reliable
// message arrives exactly once and in order, both ways.
// The restart is done when the host has answered it and both sides are
// connected: a side may never leave "connected" (the resumed host can read
// the client's queued traffic before its own silence check runs), so a new
// "connected" after the resume is not something to wait for.
TEST(LinkRecovery, FrozenPeerResumedAndRestartedLosesNoReliableMessage) {
    PeerSession session(kPeer, nullptr, {.plain = false, .video = false});
    ASSERT_TRUE(session.connect()) << session.dump();
    session.client->send({{"cmd", "stream"}, {"on", true}});
    session.host->send({{"cmd", "stream"}, {"on", true}});
    ASSERT_TRUE(session.ping()) << "messages flow before the freeze";

    const double frozenAt = monotonicMs();
    ASSERT_EQ(::kill(session.host->pid(), SIGSTOP), 0);
    const bool noticed = PeerSession::waitFor(
        [&] { return session.client->reached("disconnected", frozenAt).has_value(); }, 15000);
    ASSERT_EQ(::kill(session.host->pid(), SIGCONT), 0);
    ASSERT_TRUE(noticed) << "the client never saw the frozen host go";

    const size_t hostFrom = session.host->events.size();
    session.client->send({{"cmd", "restart"}});
    ASSERT_TRUE(PeerSession::waitFor(
        [&] {
            const auto answer = session.host->last("sdp", hostFrom);
            return answer && answer->value("type", "") == "answer" &&
                   session.client->pc == "connected" && session.host->pc == "connected";
        },
        20000))
        << "client " << session.client->pc << ", host " << session.host->pc
        << (session.host->last("sdp", hostFrom) ? "" : ", no answer to the restart");
    ASSERT_TRUE(session.ping(10000)) << "no control round trip after the restart";
    EXPECT_EQ(session.client->openChannels(), 4);
    EXPECT_EQ(session.host->openChannels(), 4);

    session.client->send({{"cmd", "stream"}, {"on", false}});
    session.host->send({{"cmd", "stream"}, {"on", false}});
    // Wait until what was sent has arrived (or a generous time has passed),
    // then check every count.
    std::optional<Json> clientReport, hostReport;
    PeerSession::waitFor(
        [&] {
            clientReport = session.report(*session.client);
            hostReport = session.report(*session.host);
            if (!clientReport || !hostReport) return false;
            for (const char* label : {"pel-control", "pel-events"}) {
                if ((*hostReport)["channels"][label].value("received", -1LL) !=
                        (*clientReport)["sent"].value(label, -2LL) ||
                    (*clientReport)["channels"][label].value("received", -1LL) !=
                        (*hostReport)["sent"].value(label, -2LL))
                    return false;
            }
            return true;
        },
        20000);
    ASSERT_TRUE(clientReport && hostReport);
    expectReliableDelivery(*hostReport, *clientReport);
    expectReliableDelivery(*clientReport, *hostReport);
}

}  // namespace
}  // namespace pellory::test

namespace pellory::test {
namespace {

// 100 MB of file chunks on "pel-control" under the engine's 1 MiB rule while
// mouse moves go on "pel-input": every chunk arrives, and the moves are not
// held behind the bulk data. Without scheduling they waited 0.6-1.7 s; the
// bound here only catches that kind of regression (bench/link_bench has the
// real figures).
TEST(LinkBulk, InputKeepsMovingWhileAFileIsSent) {
    PeerSession session(kPeer, nullptr, {.plain = false, .video = false});
    ASSERT_TRUE(session.connect()) << session.dump();
    const size_t from = session.host->events.size();
    session.client->send({{"cmd", "bulk"}, {"bytes", 100'000'000}, {"mouseEveryMs", 4}});
    ASSERT_TRUE(PeerSession::waitFor(
        [&] { return session.host->last("bulk-received", from).has_value(); }, 150000))
        << session.dump();
    const auto got = *session.host->last("bulk-received", from);
    EXPECT_EQ(got.value("chunks", -1LL), got.value("expectedChunks", -2LL));
    EXPECT_GT(got.value("chunks", 0LL), 4000);
    const auto report = session.report(*session.host);
    ASSERT_TRUE(report);
    const Json& mouse = (*report)["mouse"];
    std::printf("mouse during bulk: n=%lld p50=%.1f ms p99=%.1f ms\n", mouse.value("n", 0LL),
                mouse.value("p50", -1.0), mouse.value("p99", -1.0));
    EXPECT_GT(mouse.value("n", 0LL), 100);
    EXPECT_LT(mouse.value("p99", 1e9), 250.0);
}

}  // namespace
}  // namespace pellory::test

namespace pellory::test {
namespace {

QProcessEnvironment leakTracing() {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("GST_TRACERS", "leaks");
    env.insert("GST_DEBUG", "GST_TRACER:7");
    env.insert("GST_DEBUG_NO_COLOR", "1");
    return env;
}

bool finishes(PeerProcess& peer) {
    peer.send({{"cmd", "quit"}});
    return peer.process().waitForFinished(20000) &&
           peer.process().exitStatus() == QProcess::NormalExit;
}

// GStreamer's leak tracer, run in each peer process: after a session with
// video and all channels is closed, nothing GStreamer made is left alive
// when GStreamer shuts down. A deliberate leak shows the tracer is working.
TEST(LinkTeardown, ClosedSessionLeavesNoGStreamerObjectAlive) {
    {
        PeerProcess control("control", kPeer, {"--role", "host", "--no-video"}, nullptr,
                            NetnsPair::Side::A, leakTracing());
        ASSERT_TRUE(PeerSession::waitFor([&] { return control.last("ready").has_value(); }, 10000));
        control.send({{"cmd", "leak"}});
        ASSERT_TRUE(finishes(control));
        if (!control.standardError().contains(":: object-alive, type-name=(string)GstIdentity")) {
            GTEST_SKIP() << "GStreamer's leak tracer is not available here";
        }
    }
    PeerSession session(kPeer, nullptr, {.plain = false, .video = true, .env = leakTracing()});
    ASSERT_TRUE(session.connect()) << session.dump();
    ASSERT_TRUE(PeerSession::waitFor([&] { return session.client->frames > 5; }, 15000))
        << session.dump();
    ASSERT_TRUE(session.ping());
    session.client->send({{"cmd", "close"}});
    ASSERT_TRUE(PeerSession::waitFor(
        [&] { return session.host->pc == "closed" || session.host->pc == "disconnected"; }, 10000));
    for (PeerProcess* peer : {session.client.get(), session.host.get()}) {
        SCOPED_TRACE(peer->name());
        ASSERT_TRUE(finishes(*peer));
        // The DTLS plug-in keeps one agent per certificate in a process-wide
        // cache on purpose; anything else left alive is ours.
        QStringList alive;
        for (const QByteArray& line : peer->standardError().split('\n')) {
            if (line.contains(":: object-alive, type-name=") &&
                !line.contains("type-name=(string)GstDtlsAgent,")) {
                alive << QString::fromUtf8(line.left(300));
            }
        }
        EXPECT_TRUE(alive.isEmpty()) << alive.join('\n').toStdString();
    }
}

}  // namespace
}  // namespace pellory::test
