// The link layer measures the round-trip time from its heartbeat echoes and
// reports it in the candidate pair's statistics.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "fake_peer_connection.h"
#include "link/link_peer_connection.h"
#include "link/link_protocol.h"
#include "manual_clock.h"
#include "run_task.h"

namespace pellory::webrtc::link {
namespace {

using test::FakePeerConnection;

std::optional<double> statsRtt(PeerConnection& pc) {
    for (const auto& r : test::runTask(pc.getStats())) {
        if (r.type != QStringLiteral("candidate-pair")) continue;
        auto it = r.values.find(QStringLiteral("currentRoundTripTime"));
        if (it != r.values.end()) return it->toDouble();
    }
    return std::nullopt;
}

StatsReport succeededPair() {
    StatsReport r;
    r.id = QStringLiteral("pair");
    r.type = QStringLiteral("candidate-pair");
    r.values.insert(QStringLiteral("state"), QStringLiteral("succeeded"));
    return r;
}

class LinkRoundTripTest : public ::testing::Test {
protected:
    LinkRoundTripTest() {
        for (auto* inner : {&clientInner, &hostInner}) {
            *inner = std::make_shared<FakePeerConnection>(network, Configuration{});
            (*inner)->stats = {succeededPair()};
        }
        client = std::make_shared<LinkPeerConnection>(clientInner, nullptr, clock);
        host = std::make_shared<LinkPeerConnection>(hostInner, nullptr, clock);
    }

    void connect() {
        client->createDataChannel(QStringLiteral("pel-control"), {});
        auto offer = test::runTask(client->createOffer());
        test::runTask(client->setLocalDescription(offer));
        test::runTask(host->setRemoteDescription(offer));
        auto answer = test::runTask(host->createAnswer());
        test::runTask(host->setLocalDescription(answer));
        test::runTask(client->setRemoteDescription(answer));
        settle();
        ASSERT_TRUE(client->peerSpeaksLink());
        ASSERT_TRUE(host->peerSpeaksLink());
    }

    // Delivers what is on its way, in 20 ms steps.
    void settle(int rounds = 10) {
        for (int i = 0; i < rounds; ++i) {
            QCoreApplication::processEvents();
            network.flush();
            clock.advance(20);
        }
    }

    test::FakeWebRtcNetwork network;
    test::ManualClock clock;
    std::shared_ptr<FakePeerConnection> clientInner, hostInner;
    std::shared_ptr<LinkPeerConnection> client, host;
};

TEST_F(LinkRoundTripTest, EchoDelayBecomesTheCandidatePairsRoundTripTime) {
    EXPECT_FALSE(statsRtt(*client)) << "nothing measured yet";
    connect();
    // The first heartbeats left as the link came up, over a quick path.
    for (auto* pc : {client.get(), host.get()}) {
        ASSERT_TRUE(pc->roundTripTime());
        EXPECT_LE(*pc->roundTripTime(), 0.04);
    }

    // The next heartbeats leave within a second; the path holds them (and
    // whatever else) until 400 ms after the last possible departure.
    clock.advance(1000);
    clock.advance(400);
    network.flush();  // heartbeats arrive, echoes go back in the same flush
    for (auto* pc : {client.get(), host.get()}) {
        ASSERT_TRUE(pc->roundTripTime());
        EXPECT_GE(*pc->roundTripTime(), 0.4);
        EXPECT_LE(*pc->roundTripTime(), 1.4);
        EXPECT_EQ(statsRtt(*pc), pc->roundTripTime());
    }

    // Quick again: the latest echo counts.
    settle(60);
    for (auto* pc : {client.get(), host.get()}) {
        ASSERT_TRUE(pc->roundTripTime());
        EXPECT_LE(*pc->roundTripTime(), 0.02);
        EXPECT_EQ(statsRtt(*pc), pc->roundTripTime());
    }
}

TEST_F(LinkRoundTripTest, TransportsOwnRoundTripTimeIsKept) {
    StatsReport withRtt = succeededPair();
    withRtt.values.insert(QStringLiteral("currentRoundTripTime"), 0.123);
    hostInner->stats = {withRtt};
    connect();
    settle(60);
    ASSERT_TRUE(host->roundTripTime());
    EXPECT_EQ(statsRtt(*host), 0.123);
}

TEST_F(LinkRoundTripTest, EchoesThatCannotBeMeasurementsAreIgnored) {
    connect();
    settle(60);
    const auto measured = client->roundTripTime();
    ASSERT_TRUE(measured);
    // The host's channel to the client, as the client's peer would use it.
    std::shared_ptr<test::FakeDataChannel> link;
    for (const auto& c : hostInner->channels()) {
        if (c->label() == kLinkChannelLabel) link = c;
    }
    ASSERT_TRUE(link);
    const std::int64_t now = clock.nowMs();
    for (const std::int64_t stamp : {now + 5000, now - 10 * 60 * 1000}) {
        link->send(encodeLinkMessage({LinkMessage::Type::Echo, 0, {}, stamp}));
        network.flush();
        EXPECT_EQ(client->roundTripTime(), measured) << "stamp " << stamp;
    }
}

}  // namespace
}  // namespace pellory::webrtc::link
