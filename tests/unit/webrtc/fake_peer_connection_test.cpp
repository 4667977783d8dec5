/*
 * Exercises the fake WebRTC stack that the engine tests run on: a negotiated client/host pair from
 * one factory, FakeDataChannel, and FakeScreenCapture. The fixture records host channels, client
 * tracks and client states through Qt signals before negotiating, so no signal emitted during the
 * offer and answer is missed. Messages and remote state changes travel through the shared
 * FakeWebRtcNetwork and appear only on flush(). The tests cover connecting, message passing,
 * closing, ICE restart, scripted failures, the channel send limits, and capture failures.
 */
#include <gtest/gtest.h>

#include "fake_peer_connection.h"
#include "run_task.h"

namespace pellory::test {
namespace {

using namespace pellory::webrtc;

// Drives the fake pair through the same calls the engine makes: the client
// offers with receive-only media and four channels, the host answers with a
// captured track, and both sides see the other's channels, messages and media.
class FakePairTest : public ::testing::Test {
protected:
    void negotiate() {
        // The client is created first and is the only side given a STUN server, so
        // factory.created.front() is the client.
        client = std::static_pointer_cast<FakePeerConnection>(runTask(
            factory.createPeerConnection({{{{QStringLiteral("stun:example.org:3478")}, {}, {}}}})));
        host =
            std::static_pointer_cast<FakePeerConnection>(runTask(factory.createPeerConnection({})));
        QObject::connect(host.get(), &PeerConnection::dataChannel,
                         [this](const DataChannelPtr& ch) { hostChannels.push_back(ch); });
        QObject::connect(client.get(), &PeerConnection::track,
                         [this](const TrackEvent& e) { clientTracks.push_back(e); });
        QObject::connect(client.get(), &PeerConnection::connectionStateChanged,
                         [this](PeerConnectionState s) { clientStates.push_back(s); });
        // Host candidates are added to the client as soon as they are emitted, which gives the one
        // candidate checked later.
        QObject::connect(host.get(), &PeerConnection::iceCandidate,
                         [this](const IceCandidate& c) { runTask(client->addIceCandidate(c)); });

        client->addTransceiver(MediaKind::Video, TransceiverDirection::RecvOnly);
        client->addTransceiver(MediaKind::Audio, TransceiverDirection::RecvOnly);
        // The options are unordered with zero retransmits, as the host-side checks confirm.
        input = client->createDataChannel(QStringLiteral("pel-input"), {false, 0, {}});
        control = client->createDataChannel(QStringLiteral("pel-control"), {});

        // The second field asks for no audio; asking for audio makes the fake capture throw.
        auto stream = runTask(capture.getDisplayMedia({VideoCaptureConstraints{}, false}));
        host->addTrack(stream->getVideoTracks().front(), stream);

        auto offer = runTask(client->createOffer());
        runTask(client->setLocalDescription(offer));
        runTask(host->setRemoteDescription(offer));
        auto answer = runTask(host->createAnswer());
        runTask(host->setLocalDescription(answer));
        runTask(client->setRemoteDescription(answer));
        // Delivers the queued channel announcements, opens and state changes, so the tests start
        // from a connected pair.
        network.flush();
    }

    // The factory holds this network, so network must stay declared before factory for member
    // initialization order.
    FakeWebRtcNetwork network;
    FakePeerConnectionFactory factory{network};
    FakeScreenCapture capture;
    std::shared_ptr<FakePeerConnection> client, host;
    DataChannelPtr input, control;
    std::vector<DataChannelPtr> hostChannels;
    std::vector<TrackEvent> clientTracks;
    std::vector<PeerConnectionState> clientStates;
};

TEST_F(FakePairTest, NegotiatedPairConnectsAndCarriesChannelsMessagesAndTracks) {
    negotiate();
    EXPECT_EQ(factory.created.front()->configuration().iceServers.at(0).urls.at(0),
              QStringLiteral("stun:example.org:3478"));
    EXPECT_EQ(client->connectionState(), PeerConnectionState::Connected);
    EXPECT_EQ(host->iceConnectionState(), IceConnectionState::Connected);
    // Both transitions are recorded, in order.
    EXPECT_EQ(clientStates,
              (std::vector{PeerConnectionState::Connecting, PeerConnectionState::Connected}));
    EXPECT_TRUE(host->remoteDescription()->sdp.contains(QStringLiteral("a=recvonly")));
    EXPECT_TRUE(host->localDescription()->sdp.contains(QStringLiteral("m=video")));
    EXPECT_TRUE(host->localDescription()->sdp.contains(QStringLiteral("a=sendonly")));
    EXPECT_EQ(client->addedCandidates().size(), 1u);

    // The host sees the client's channels in their creation order.
    ASSERT_EQ(hostChannels.size(), 2u);
    EXPECT_EQ(hostChannels[0]->label(), QStringLiteral("pel-input"));
    EXPECT_FALSE(hostChannels[0]->ordered());
    EXPECT_EQ(hostChannels[0]->maxRetransmits(), 0);
    EXPECT_TRUE(hostChannels[1]->ordered());
    EXPECT_EQ(hostChannels[1]->readyState(), DataChannelState::Open);

    std::vector<DataChannelMessage> atHost, atClient;
    QObject::connect(hostChannels[1].get(), &DataChannel::message,
                     [&](const DataChannelMessage& m) { atHost.push_back(m); });
    QObject::connect(control.get(), &DataChannel::message,
                     [&](const DataChannelMessage& m) { atClient.push_back(m); });
    control->send(QStringLiteral("{\"t\":\"ping\"}"));
    hostChannels[1]->send(QByteArray("\x01\x02", 2));
    // Sending only queues; the flush below delivers both directions.
    EXPECT_TRUE(atHost.empty()) << "delivery is asynchronous, like the real stack";
    network.flush();
    ASSERT_EQ(atHost.size(), 1u);
    EXPECT_EQ(atHost[0].text(), QStringLiteral("{\"t\":\"ping\"}"));
    ASSERT_EQ(atClient.size(), 1u);
    EXPECT_TRUE(atClient[0].binary);
    EXPECT_EQ(atClient[0].data, QByteArray("\x01\x02", 2));

    ASSERT_EQ(clientTracks.size(), 1u);
    EXPECT_EQ(clientTracks[0].track->kind(), MediaKind::Video);
    ASSERT_EQ(clientTracks[0].streams.size(), 1u);
    // The track event's stream carries the same track object that the event does.
    EXPECT_EQ(clientTracks[0].streams[0]->getVideoTracks().front(), clientTracks[0].track);
}

TEST_F(FakePairTest, ClosingOneSideClosesChannelsAndDisconnectsTheOther) {
    negotiate();
    // Closing closes local channels at once, while the remote side learns of it only on flush.
    client->close();
    EXPECT_EQ(control->readyState(), DataChannelState::Closed);
    network.flush();
    EXPECT_EQ(hostChannels[1]->readyState(), DataChannelState::Closed);
    EXPECT_EQ(host->connectionState(), PeerConnectionState::Disconnected);
    // A closed connection rejects further negotiation.
    EXPECT_THROW(runTask(client->createOffer()), WebRtcError);
}

TEST_F(FakePairTest, IceRestartOfferCarriesNewCredentials) {
    negotiate();
    auto before = client->localDescription()->sdp;
    // {true} requests an ICE restart; the ufrag is compared as the text between "a=ice-ufrag:" and
    // the next carriage return.
    auto restart = runTask(client->createOffer({true}));
    EXPECT_NE(
        restart.sdp.section(QStringLiteral("a=ice-ufrag:"), 1, 1).section(QLatin1Char('\r'), 0, 0),
        before.section(QStringLiteral("a=ice-ufrag:"), 1, 1).section(QLatin1Char('\r'), 0, 0));
    EXPECT_TRUE(client->offerOptions.back().iceRestart);
}

TEST_F(FakePairTest, ScriptedFailuresAndStatesReachTheCaller) {
    negotiate();
    // The scripted failure applies to a single SetRemote call and carries the given message.
    client->failNext(FakeOperation::SetRemote, QStringLiteral("bad answer"));
    try {
        runTask(client->setRemoteDescription(*host->localDescription()));
        FAIL() << "expected a failure";
    } catch (const WebRtcError& e) {
        EXPECT_STREQ(e.what(), "bad answer");
    }
    runTask(client->setRemoteDescription(*host->localDescription()));  // only the next one fails

    std::vector<IceConnectionState> seen;
    QObject::connect(client.get(), &PeerConnection::iceConnectionStateChanged,
                     [&](IceConnectionState s) { seen.push_back(s); });
    // Setting a state it already has emits nothing, so the second call adds no entry.
    client->setIceConnectionState(IceConnectionState::Disconnected);
    client->setIceConnectionState(IceConnectionState::Disconnected);
    EXPECT_EQ(seen, std::vector{IceConnectionState::Disconnected});
}

struct SendCase {
    const char* name;
    DataChannelState state;
    qsizetype bytes;
    // The DOM-style error name the channel must throw.
    const char* error;  // nullptr: accepted
};

class SendRulesTest : public ::testing::TestWithParam<SendCase> {};

// Each case uses a fresh network and channel; setState forces the state without negotiating.
TEST_P(SendRulesTest, AppliesTheSameRulesAsTheRealChannel) {
    const auto& c = GetParam();
    FakeWebRtcNetwork network;
    FakeDataChannel channel(network, QStringLiteral("pel-control"), {});
    channel.setState(c.state);
    const QByteArray data(c.bytes, 'x');
    if (c.error) {
        try {
            channel.send(data);
            FAIL() << "accepted";
        } catch (const WebRtcError& e) {
            EXPECT_EQ(e.name(), QString::fromLatin1(c.error));
        }
        // A rejected send records nothing.
        EXPECT_TRUE(channel.sent().empty());
    } else {
        EXPECT_NO_THROW(channel.send(data));
        EXPECT_EQ(channel.sent().size(), 1u);
    }
}

// 65536 bytes is accepted while 65537 and 0 bytes are TypeError; any state other than open is
// InvalidStateError. Each case is named after its name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendRulesTest,
    ::testing::Values(SendCase{"open", DataChannelState::Open, 10, nullptr},
                      SendCase{"largest", DataChannelState::Open, 65536, nullptr},
                      SendCase{"oversized", DataChannelState::Open, 65537, "TypeError"},
                      SendCase{"empty", DataChannelState::Open, 0, "TypeError"},
                      SendCase{"connecting", DataChannelState::Connecting, 5, "InvalidStateError"},
                      SendCase{"closed", DataChannelState::Closed, 5, "InvalidStateError"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FakeDataChannelTest, TextSizeCountsUtf8Bytes) {
    FakeWebRtcNetwork network;
    FakeDataChannel channel(network, QStringLiteral("pel-events"), {});
    channel.setState(DataChannelState::Open);
    // 21846 three-byte characters are 65538 bytes: over the limit.
    EXPECT_THROW(channel.send(QString(21846, QChar(0x20AC))), WebRtcError);
    // 21845 such characters are 65535 bytes, within the limit.
    EXPECT_NO_THROW(channel.send(QString(21845, QChar(0x20AC))));
}

TEST(FakeDataChannelTest, BufferedAmountLowFiresWhenCrossingTheThreshold) {
    FakeWebRtcNetwork network;
    FakeDataChannel channel(network, QStringLiteral("pel-control"), {});
    channel.setBufferedAmountLowThreshold(524288);
    int lows = 0;
    QObject::connect(&channel, &DataChannel::bufferedAmountLow, [&] { ++lows; });
    channel.setBufferedAmount(2'000'000);
    // 600000 is still above the 524288 threshold, so no event fires.
    channel.setBufferedAmount(600'000);
    EXPECT_EQ(lows, 0);
    channel.setBufferedAmount(100);
    // Already below the threshold, so no second event fires; the event fires only on crossing
    // downward.
    channel.setBufferedAmount(50);
    EXPECT_EQ(lows, 1);
}

TEST(FakeScreenCaptureTest, AudioSetsFailAndTheNextSetWins) {
    FakeScreenCapture capture;
    EXPECT_THROW(runTask(capture.getDisplayMedia({VideoCaptureConstraints{}, true})), WebRtcError);
    VideoCaptureConstraints byId{QStringLiteral("screen:0"), CursorMode::Never, 60};
    auto stream = runTask(capture.getDisplayMedia({byId, false}));
    ASSERT_EQ(stream->getVideoTracks().size(), 1u);
    EXPECT_TRUE(stream->getAudioTracks().empty());
    EXPECT_EQ(capture.tracks.back()->captureConstraints.cursor, CursorMode::Never);
    EXPECT_THROW(runTask(capture.getDisplayMedia(
                     {VideoCaptureConstraints{QStringLiteral("nope"), {}, {}}, false})),
                 WebRtcError);
    // Failed attempts are recorded too, so all three calls count.
    EXPECT_EQ(capture.attempts.size(), 3u);
}

}  // namespace
}  // namespace pellory::test
