#include "link/link_peer_connection.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <vector>

#include "fake_peer_connection.h"
#include "link/ice_credentials.h"
#include "manual_clock.h"
#include "run_task.h"

namespace pellory::webrtc::link {
namespace {

using test::FakeDataChannel;
using test::FakePeerConnection;

// Stands in for libnice: counts restarts and notes what the inner connection
// had as remote description at that moment.
class FakeIceControl : public IceTransportControl {
public:
    explicit FakeIceControl(std::vector<QString> candidates) : candidates_(std::move(candidates)) {}
    bool restartIce() override {
        ++restarts;
        if (inner)
            remoteAtRestart.push_back(inner->remoteDescription() ? inner->remoteDescription()->sdp
                                                                 : QString());
        return true;
    }
    std::vector<QString> localCandidates() override { return candidates_; }
    bool recheck(const IceCredentials& remote) override {
        rechecks.push_back(remote);
        return true;
    }

    int restarts = 0;
    std::vector<IceCredentials> rechecks;
    FakePeerConnection* inner = nullptr;
    std::vector<QString> remoteAtRestart;

private:
    std::vector<QString> candidates_;
};

// Stands in for the SCTP packet replay: counts what the link asks of it.
class FakeSctp : public SctpRetransmitControl {
public:
    void watch() override { ++watches; }
    void retransmitNow() override { ++retransmits; }
    int watches = 0;
    int retransmits = 0;
};

struct Side {
    std::shared_ptr<FakePeerConnection> inner;
    FakeIceControl* ice = nullptr;
    FakeSctp* sctp = nullptr;
    std::shared_ptr<LinkPeerConnection> pc;
    std::vector<DataChannelPtr> announced;  // dataChannel events the engine saw
    std::vector<IceConnectionState> iceStates;
    std::vector<PeerConnectionState> pcStates;
    std::vector<IceCandidate> candidates;

    void wire() {
        QObject::connect(pc.get(), &PeerConnection::dataChannel,
                         [this](const DataChannelPtr& c) { announced.push_back(c); });
        QObject::connect(pc.get(), &PeerConnection::iceConnectionStateChanged,
                         [this](IceConnectionState s) { iceStates.push_back(s); });
        QObject::connect(pc.get(), &PeerConnection::connectionStateChanged,
                         [this](PeerConnectionState s) { pcStates.push_back(s); });
        QObject::connect(pc.get(), &PeerConnection::iceCandidate,
                         [this](const IceCandidate& c) { candidates.push_back(c); });
    }
    DataChannelPtr engineChannel(const QString& label) const {
        for (const auto& c : announced) {
            if (c->label() == label) return c;
        }
        return nullptr;
    }
};

constexpr qsizetype kChunk = 30'000;

// Candidates resent by the link (the fake adds one of its own on 127.0.0.1).
std::vector<IceCandidate> ours(const std::vector<IceCandidate>& all) {
    std::vector<IceCandidate> out;
    for (const auto& c : all) {
        if (!c.candidate.contains(QStringLiteral("127.0.0.1"))) out.push_back(c);
    }
    return out;
}

class LinkPeerConnectionTest : public ::testing::Test {
protected:
    LinkPeerConnectionTest() {
        client = makeSide({"candidate:1 1 udp 2122260223 10.0.0.1 50000 typ host"});
        host = makeSide(
            {"candidate:1 1 udp 2122260223 10.0.0.2 50001 typ host",
             "candidate:2 1 udp 1686052607 192.0.2.7 50001 typ srflx raddr 10.0.0.2 rport 50001"});
        client.wire();
        host.wire();
    }

    Side makeSide(std::vector<QString> candidates) {
        Side side;
        side.inner = std::make_shared<FakePeerConnection>(network, Configuration{});
        auto ice = std::make_unique<FakeIceControl>(std::move(candidates));
        ice->inner = side.inner.get();
        side.ice = ice.get();
        auto sctp = std::make_unique<FakeSctp>();
        side.sctp = sctp.get();
        LinkOptions options;
        options.scheduler.window = 100'000;
        side.pc = std::make_shared<LinkPeerConnection>(side.inner, std::move(ice), clock, options,
                                                       std::move(sctp));
        return side;
    }

    // The client makes the engine's channels and the two sides negotiate.
    void connect() {
        control = client.pc->createDataChannel("pel-control", {});
        DataChannelInit lossy;
        lossy.ordered = false;
        lossy.maxRetransmits = 0;
        input = client.pc->createDataChannel("pel-input", lossy);
        negotiate(false);
        settle();
    }

    void negotiate(bool restart) {
        auto offer = test::runTask(client.pc->createOffer(OfferOptions{restart}));
        test::runTask(client.pc->setLocalDescription(offer));
        test::runTask(host.pc->setRemoteDescription(offer));
        auto answer = test::runTask(host.pc->createAnswer());
        test::runTask(host.pc->setLocalDescription(answer));
        test::runTask(client.pc->setRemoteDescription(answer));
        lastOffer = offer;
        lastAnswer = answer;
    }

    // Lets deliveries, acknowledgement timers and queued calls run.
    void settle(int rounds = 50) {
        for (int i = 0; i < rounds; ++i) {
            QCoreApplication::processEvents();
            network.flush();
            clock.advance(20);
        }
    }

    // Makes every inner channel drop what it sends (a dead path).
    void setPathUp(bool up) {
        network.flush();  // what was already on its way still arrives
        for (auto* side : {&client, &host}) {
            for (const auto& c : side->inner->channels()) c->deliverToPeer = up;
        }
    }

    std::vector<QString> received(const QString& label) {
        std::vector<QString> out;
        for (const auto& m : hostMessages) {
            if (m.first == label) out.push_back(m.second);
        }
        return out;
    }
    void recordHostMessages() {
        for (const auto& c : host.announced) {
            QObject::connect(c.get(), &DataChannel::message,
                             [this, label = c->label()](const DataChannelMessage& m) {
                                 hostMessages.emplace_back(label, m.text());
                             });
        }
    }

    test::FakeWebRtcNetwork network;
    test::ManualClock clock;
    Side client;
    Side host;
    DataChannelPtr control;
    DataChannelPtr input;
    SessionDescription lastOffer;
    SessionDescription lastAnswer;
    std::vector<std::pair<QString, QString>> hostMessages;
};

TEST_F(LinkPeerConnectionTest, EngineSeesOnlyItsChannelsAndOnlyItsMessages) {
    connect();
    ASSERT_EQ(host.announced.size(), 2u);
    EXPECT_TRUE(host.engineChannel("pel-control"));
    EXPECT_TRUE(host.engineChannel("pel-input"));
    EXPECT_FALSE(host.engineChannel(kLinkChannelLabel));
    // Underneath, the link channel exists and both layers said hello.
    EXPECT_TRUE(host.inner->channel(kLinkChannelLabel));
    EXPECT_TRUE(client.pc->peerSpeaksLink());
    EXPECT_TRUE(host.pc->peerSpeaksLink());

    recordHostMessages();
    control->send(QStringLiteral("{\"t\":\"ping\"}"));
    settle();
    clock.advance(10'000);  // heartbeats go back and forth meanwhile
    settle();
    EXPECT_EQ(hostMessages,
              (std::vector<std::pair<QString, QString>>{{"pel-control", "{\"t\":\"ping\"}"}}));
    EXPECT_EQ(host.inner->channel("pel-control")->sent().size(), 0u);
    EXPECT_EQ(client.pc->iceConnectionState(), IceConnectionState::Connected);
}

TEST_F(LinkPeerConnectionTest, BulkIsMeteredByAcknowledgementsAndInputOvertakesIt) {
    connect();
    recordHostMessages();
    auto innerControl = client.inner->channel("pel-control");
    auto innerInput = client.inner->channel("pel-input");
    const int chunks = 40;
    for (int i = 0; i < chunks; ++i) {
        control->send(QString::number(i).leftJustified(kChunk, QLatin1Char('.')));
    }
    // Only what the window allows reached webrtcbin; the rest counts as buffered.
    EXPECT_EQ(innerControl->sent().size(), 3u);
    EXPECT_EQ(control->bufferedAmount(), std::uint64_t(chunks - 3) * kChunk);
    // A mouse move goes to the transport at once, not behind 1 MB of chunks.
    input->send(QStringLiteral("{\"t\":\"mm\"}"));
    EXPECT_EQ(innerInput->sent().size(), 1u);

    // The host consumes and acknowledges; every chunk arrives once, in order.
    std::uint64_t peakInFlight = 0;
    for (int i = 0; i < 400 && received("pel-control").size() < chunks; ++i) {
        network.flush();
        clock.advance(20);
        peakInFlight = std::max(peakInFlight, client.pc->scheduler().inFlight());
    }
    const auto got = received("pel-control");
    ASSERT_EQ(got.size(), std::size_t(chunks));
    for (int i = 0; i < chunks; ++i) EXPECT_TRUE(got[i].startsWith(QString::number(i) + "."));
    EXPECT_LE(peakInFlight, 100'000u);
    EXPECT_EQ(control->bufferedAmount(), 0u);
    EXPECT_EQ(received("pel-input").size(), 1u);
}

TEST_F(LinkPeerConnectionTest, BufferedAmountLowFiresWhenTheQueueDrainsBelowTheThreshold) {
    connect();
    control->setBufferedAmountLowThreshold(200'000);
    int lows = 0;
    QObject::connect(control.get(), &DataChannel::bufferedAmountLow, [&] { ++lows; });
    for (int i = 0; i < 20; ++i) control->send(QString(kChunk, QLatin1Char('x')));
    ASSERT_GT(control->bufferedAmount(), 200'000u);
    EXPECT_EQ(lows, 0);
    settle(100);
    EXPECT_EQ(control->bufferedAmount(), 0u);
    EXPECT_EQ(lows, 1);
}

TEST_F(LinkPeerConnectionTest, SilenceIsReportedWithinSecondsAndTrafficRestoresIt) {
    connect();
    client.iceStates.clear();
    host.iceStates.clear();
    client.pcStates.clear();
    setPathUp(false);
    clock.advance(3250);
    settle(1);
    for (auto* side : {&client, &host}) {
        EXPECT_EQ(side->pc->iceConnectionState(), IceConnectionState::Disconnected);
        EXPECT_EQ(side->pc->connectionState(), PeerConnectionState::Disconnected);
    }
    EXPECT_EQ(client.iceStates, std::vector<IceConnectionState>{IceConnectionState::Disconnected});
    EXPECT_EQ(client.pcStates, std::vector<PeerConnectionState>{PeerConnectionState::Disconnected});
    // webrtcbin underneath still claims all is well.
    EXPECT_EQ(client.inner->connectionState(), PeerConnectionState::Connected);

    setPathUp(true);
    settle(60);  // a heartbeat within a second
    for (auto* side : {&client, &host}) {
        EXPECT_EQ(side->pc->iceConnectionState(), IceConnectionState::Connected);
        EXPECT_EQ(side->pc->connectionState(), PeerConnectionState::Connected);
    }
}

// SCTP backs off while the path is dead; the link gives it a retransmission
// every half second while the peer is silent, at once when ICE is usable
// again or the peer is heard again, and leaves it alone otherwise.
TEST_F(LinkPeerConnectionTest, SilentPeerGetsPromptSctpRetransmissions) {
    connect();
    EXPECT_EQ(client.sctp->watches, 1);
    EXPECT_EQ(host.sctp->watches, 1);
    settle(500);  // ten seconds of a healthy link: nothing sent again
    EXPECT_EQ(client.sctp->retransmits, 0);

    setPathUp(false);
    client.inner->setIceConnectionState(IceConnectionState::Disconnected);
    clock.advance(3250);  // silence noticed
    settle(1);
    ASSERT_EQ(client.pc->connectionState(), PeerConnectionState::Disconnected);
    ASSERT_EQ(host.pc->connectionState(), PeerConnectionState::Disconnected);
    const int atNotice = client.sctp->retransmits;
    const int hostAtNotice = host.sctp->retransmits;
    clock.advance(2000);
    EXPECT_EQ(client.sctp->retransmits - atNotice, 4);
    EXPECT_EQ(host.sctp->retransmits - hostAtNotice, 4);

    // An ICE restart brings the path back: one at once, not at the next tick.
    const int before = client.sctp->retransmits;
    client.inner->setIceConnectionState(IceConnectionState::Checking);
    EXPECT_EQ(client.sctp->retransmits, before);
    client.inner->setIceConnectionState(IceConnectionState::Connected);
    EXPECT_EQ(client.sctp->retransmits, before + 1);

    // Hearing the peer again: one at once (the peer may not hear us yet),
    // more for two seconds, then no more.
    const int beforeHeard = host.sctp->retransmits;
    setPathUp(true);
    control->send(QStringLiteral("{\"t\":\"ping\"}"));  // no timer runs meanwhile
    network.flush();
    QCoreApplication::processEvents();
    ASSERT_EQ(host.pc->connectionState(), PeerConnectionState::Connected);
    EXPECT_EQ(host.sctp->retransmits, beforeHeard + 1);
    settle(60);
    ASSERT_EQ(client.pc->connectionState(), PeerConnectionState::Connected);
    EXPECT_GT(host.sctp->retransmits, beforeHeard + 1);
    settle(60);
    const int afterRecovery = client.sctp->retransmits;
    const int hostAfterRecovery = host.sctp->retransmits;
    settle(250);
    EXPECT_EQ(client.sctp->retransmits, afterRecovery);
    EXPECT_EQ(host.sctp->retransmits, hostAfterRecovery);
}

// ICE gives up on pairs whose checks went unanswered (a restart made while
// the path was dead): while the peer is silent and ICE has no usable path,
// the link has it check again every half second with the credentials in
// use, except while a restart is being negotiated; a usable path underneath
// or a peer heard again stops it.
TEST_F(LinkPeerConnectionTest, SilentPeerWithoutUsableIceHasItsPairsCheckedAgain) {
    connect();
    setPathUp(false);
    clock.advance(3250);  // silence noticed
    settle(1);
    ASSERT_EQ(client.pc->connectionState(), PeerConnectionState::Disconnected);
    clock.advance(2000);  // the pair in use still counts as usable underneath
    EXPECT_TRUE(client.ice->rechecks.empty());
    EXPECT_TRUE(host.ice->rechecks.empty());

    client.inner->setIceConnectionState(IceConnectionState::Failed);
    host.inner->setIceConnectionState(IceConnectionState::Failed);
    clock.advance(2000);
    ASSERT_EQ(client.ice->rechecks.size(), 4u);
    ASSERT_EQ(host.ice->rechecks.size(), 4u);
    // Each side checks with the peer's credentials as negotiated.
    const auto hostCredentials = iceCredentials(lastAnswer.sdp);
    const auto clientCredentials = iceCredentials(lastOffer.sdp);
    ASSERT_TRUE(hostCredentials && clientCredentials);
    EXPECT_EQ(client.ice->rechecks.back().ufrag, hostCredentials->ufrag);
    EXPECT_EQ(client.ice->rechecks.back().pwd, hostCredentials->pwd);
    EXPECT_EQ(host.ice->rechecks.back().ufrag, clientCredentials->ufrag);

    // A restart offered and not yet answered: the credentials are changing.
    auto offer = test::runTask(client.pc->createOffer(OfferOptions{true}));
    test::runTask(client.pc->setLocalDescription(offer));
    clock.advance(2000);
    EXPECT_EQ(client.ice->rechecks.size(), 4u);
    test::runTask(host.pc->setRemoteDescription(offer));
    clock.advance(1000);
    const size_t hostBefore = host.ice->rechecks.size();
    clock.advance(1000);
    EXPECT_EQ(host.ice->rechecks.size(), hostBefore) << "the answer is not made yet";
    auto answer = test::runTask(host.pc->createAnswer());
    test::runTask(host.pc->setLocalDescription(answer));
    test::runTask(client.pc->setRemoteDescription(answer));
    settle(1);
    // Still no usable path: checks again with the new credentials.
    client.inner->setIceConnectionState(IceConnectionState::Failed);
    clock.advance(1000);
    ASSERT_EQ(client.ice->rechecks.size(), 6u);
    EXPECT_EQ(client.ice->rechecks.back().ufrag, iceCredentials(answer.sdp)->ufrag);
    EXPECT_NE(client.ice->rechecks.back().ufrag, hostCredentials->ufrag);
    EXPECT_EQ(host.ice->rechecks.back().ufrag, iceCredentials(offer.sdp)->ufrag);

    // A usable path underneath: nothing more.
    client.inner->setIceConnectionState(IceConnectionState::Connected);
    clock.advance(2000);
    EXPECT_EQ(client.ice->rechecks.size(), 6u);
    // The peer heard again: nothing more either, even without a usable path.
    client.inner->setIceConnectionState(IceConnectionState::Failed);
    setPathUp(true);
    settle(60);
    ASSERT_EQ(client.pc->connectionState(), PeerConnectionState::Connected);
    const size_t afterHeard = client.ice->rechecks.size();
    settle(100);
    EXPECT_EQ(client.ice->rechecks.size(), afterHeard);
}

// Checking again drops the checks under way: on a path slower than the
// interval allows, the rounds wait for three round trips.
TEST_F(LinkPeerConnectionTest, ChecksAgainNoFasterThanThreeRoundTripsOfASlowPath) {
    connect();
    // The network is flushed every 700 ms: a heartbeat's round trip takes up
    // to that, depending on when it left.
    double rttMs = 0;
    for (int i = 0; i < 20 && rttMs < 300; ++i) {
        clock.advance(700);
        network.flush();
        if (client.pc->roundTripTime()) rttMs = *client.pc->roundTripTime() * 1000.0;
    }
    ASSERT_GE(rttMs, 300.0);
    setPathUp(false);
    client.inner->setIceConnectionState(IceConnectionState::Failed);
    std::vector<int> at;  // ms of each round
    for (int ms = 0; ms <= 20'000; ms += 100) {
        const size_t before = client.ice->rechecks.size();
        clock.advance(100);
        if (client.ice->rechecks.size() != before) at.push_back(ms + 100);
    }
    ASSERT_GE(at.size(), 3u) << "the link checks again, only more slowly";
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 3 * rttMs);
}

TEST_F(LinkPeerConnectionTest, LongSilenceEndsInFailed) {
    connect();
    setPathUp(false);
    clock.advance(29'000);
    settle(1);
    EXPECT_EQ(host.pc->connectionState(), PeerConnectionState::Disconnected);
    clock.advance(1'500);
    settle(1);
    for (auto* side : {&client, &host}) {
        EXPECT_EQ(side->pc->iceConnectionState(), IceConnectionState::Failed);
        EXPECT_EQ(side->pc->connectionState(), PeerConnectionState::Failed);
    }
}

TEST_F(LinkPeerConnectionTest, PeerWithoutLinkGetsPlainSendingAndTheInnerStates) {
    // A host whose layer knows nothing of the link channel.
    auto plainHost = std::make_shared<FakePeerConnection>(network, Configuration{});
    control = client.pc->createDataChannel("pel-control", {});
    auto offer = test::runTask(client.pc->createOffer());
    test::runTask(client.pc->setLocalDescription(offer));
    test::runTask(plainHost->setRemoteDescription(offer));
    auto answer = test::runTask(plainHost->createAnswer());
    test::runTask(plainHost->setLocalDescription(answer));
    test::runTask(client.pc->setRemoteDescription(answer));
    settle();
    ASSERT_EQ(control->readyState(), DataChannelState::Open);
    EXPECT_FALSE(client.pc->peerSpeaksLink());
    for (int i = 0; i < 20; ++i) control->send(QString(kChunk, QLatin1Char('x')));
    EXPECT_EQ(client.inner->channel("pel-control")->sent().size(), 20u);
    clock.advance(10'000);
    EXPECT_EQ(client.pc->connectionState(), PeerConnectionState::Connected);
    client.inner->setConnectionState(PeerConnectionState::Disconnected);
    EXPECT_EQ(client.pc->connectionState(), PeerConnectionState::Disconnected);
}

TEST_F(LinkPeerConnectionTest, IceRestartRenewsCredentialsAndResendsCandidates) {
    connect();
    const auto oldClientUfrag = iceUfrag(lastOffer.sdp);
    const auto oldHostUfrag = iceUfrag(lastAnswer.sdp);
    ASSERT_EQ(client.ice->restarts, 0);
    ASSERT_EQ(host.ice->restarts, 0);
    client.candidates.clear();
    host.candidates.clear();

    auto offer = test::runTask(client.pc->createOffer(OfferOptions{true}));
    EXPECT_EQ(client.ice->restarts, 1);
    EXPECT_NE(iceUfrag(offer.sdp), oldClientUfrag);
    test::runTask(client.pc->setLocalDescription(offer));

    test::runTask(host.pc->setRemoteDescription(offer));
    EXPECT_EQ(host.ice->restarts, 1);
    // The host restarted before the offer was applied (restarting wipes what
    // applying the offer sets).
    ASSERT_EQ(host.ice->remoteAtRestart.size(), 1u);
    EXPECT_EQ(iceUfrag(host.ice->remoteAtRestart[0]), oldClientUfrag);
    auto answer = test::runTask(host.pc->createAnswer());
    EXPECT_NE(iceUfrag(answer.sdp), oldHostUfrag);
    EXPECT_NE(iceUfrag(answer.sdp), iceUfrag(host.inner->localDescription()->sdp));
    test::runTask(host.pc->setLocalDescription(answer));
    EXPECT_TRUE(ours(host.candidates).empty());  // not before the engine sent the answer
    QCoreApplication::processEvents();
    const auto resent = ours(host.candidates);
    ASSERT_EQ(resent.size(), 2u);
    EXPECT_EQ(resent[1].candidate,
              "candidate:2 1 udp 1686052607 192.0.2.7 50001 typ srflx raddr 10.0.0.2 rport 50001");
    EXPECT_EQ(resent[0].sdpMLineIndex, 0);
    EXPECT_EQ(resent[0].sdpMid, QStringLiteral("0"));

    // The host's candidates reach the client before the answer: they wait.
    const auto addedBefore = client.inner->addedCandidates().size();
    for (const auto& c : resent) test::runTask(client.pc->addIceCandidate(c));
    EXPECT_EQ(client.inner->addedCandidates().size(), addedBefore);
    test::runTask(client.pc->setRemoteDescription(answer));
    EXPECT_EQ(client.inner->addedCandidates().size(), addedBefore + 2);
    QCoreApplication::processEvents();
    ASSERT_EQ(ours(client.candidates).size(), 1u);
    EXPECT_EQ(ours(client.candidates)[0].candidate,
              "candidate:1 1 udp 2122260223 10.0.0.1 50000 typ host");

    // An ordinary renegotiation restarts nothing and keeps the new credentials.
    negotiate(false);
    EXPECT_EQ(client.ice->restarts, 1);
    EXPECT_EQ(host.ice->restarts, 1);
    EXPECT_EQ(iceUfrag(lastOffer.sdp), iceUfrag(offer.sdp));
    EXPECT_EQ(iceUfrag(lastAnswer.sdp), iceUfrag(answer.sdp));
}

TEST_F(LinkPeerConnectionTest, ClosingFlushesWhatWasAcceptedAndReportsClosed) {
    connect();
    for (int i = 0; i < 10; ++i) control->send(QString(kChunk, QLatin1Char('x')));
    auto innerControl = client.inner->channel("pel-control");
    ASSERT_LT(innerControl->sent().size(), 10u);
    control->close();
    EXPECT_EQ(innerControl->sent().size(), 10u);
    client.pc->close();
    EXPECT_EQ(client.pc->connectionState(), PeerConnectionState::Closed);
    EXPECT_EQ(client.pc->iceConnectionState(), IceConnectionState::Closed);
    EXPECT_EQ(clock.msUntilNextTimer() >= 0, true);  // the host's timers still run
    host.pc->close();
    settle(5);
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST_F(LinkPeerConnectionTest, SendChecksStayAsTheEngineExpects) {
    connect();
    EXPECT_THROW(control->send(QString()), WebRtcError);
    EXPECT_THROW(control->send(QString(70'000, QLatin1Char('x'))), WebRtcError);
    auto closedLater = client.pc->createDataChannel("pel-late", {});
    settle(2);
    closedLater->close();
    settle(2);
    EXPECT_THROW(closedLater->send(QStringLiteral("x")), WebRtcError);
}

// An inner connection whose statistics take a while, as webrtcbin's do.
class SlowStatsPeer : public FakePeerConnection {
public:
    SlowStatsPeer(test::FakeWebRtcNetwork& network, Clock& clock)
        : FakePeerConnection(network, Configuration{}), clock_(clock) {}
    QCoro::Task<StatsReports> getStats() override {
        co_await clock_.sleep(Millis(50));
        StatsReports copy = stats;
        co_return copy;
    }

private:
    Clock& clock_;
};

TEST(LinkPeerConnectionLifetime, StatsArrivingAfterTheConnectionIsGoneLeaveItAlone) {
    test::FakeWebRtcNetwork network;
    test::ManualClock clock;
    auto inner = std::make_shared<SlowStatsPeer>(network, clock);
    StatsReport pair;
    pair.id = QStringLiteral("pair");
    pair.type = QStringLiteral("candidate-pair");
    inner->stats = {pair};
    auto pc = std::make_shared<LinkPeerConnection>(inner, nullptr, clock, LinkOptions{}, nullptr);
    test::TaskProbe<StatsReports> stats(pc->getStats());
    ASSERT_FALSE(stats.done());
    pc.reset();  // the inner connection lives on elsewhere
    clock.advance(50);
    ASSERT_TRUE(stats.done());
    const auto reports = stats.get();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].values.contains(QStringLiteral("currentRoundTripTime")));
}

}  // namespace
}  // namespace pellory::webrtc::link
