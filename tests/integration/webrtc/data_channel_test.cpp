/*
 * Runs data channels between the two real peers of a PeerPair. The fixture gives the client
 * receive-only video and audio and the four labelled channels, keeps the channels the host
 * announces by label and collects every message per label at each end. The tests negotiate, wait
 * until all eight ends are open and then check the options, the kinds and contents of messages
 * both ways, the size limits and closing. The last test builds both peers through the link layer
 * and reads the round-trip time from each side's candidate-pair statistics.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <algorithm>
#include <map>

#include "base/system_clock.h"
#include "link/link_peer_connection_factory.h"
#include "peer_pair.h"

namespace pellory::test {
namespace {

using namespace pellory::webrtc;

// maxRetransmits 0 means a lost message is never sent again; unset means the channel is fully
// reliable.
struct ChannelSpec {
    const char* label;
    bool ordered;
    std::optional<int> maxRetransmits;
};
const ChannelSpec kChannels[] = {{"pel-input", false, 0},
                                 {"pel-events", true, {}},
                                 {"pel-control", true, {}},
                                 {"pel-audio", false, 0}};

// The client's side of a session: receive-only media and the four channels,
// against a host that binds channels by label.
class RealPeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Receive-only media sections on the client, as the client side of a session has.
        pair.client->addTransceiver(MediaKind::Video, TransceiverDirection::RecvOnly);
        pair.client->addTransceiver(MediaKind::Audio, TransceiverDirection::RecvOnly);
        for (const auto& spec : kChannels) {
            clientChannels[spec.label] = pair.client->createDataChannel(
                QString::fromLatin1(spec.label),
                DataChannelInit{spec.ordered, spec.maxRetransmits, {}});
        }
        // The host creates no channels itself; each one here arrives from the client through this
        // signal.
        QObject::connect(pair.host.get(), &PeerConnection::dataChannel,
                         [this](const DataChannelPtr& ch) {
                             hostChannels[ch->label().toStdString()] = ch;
                             QObject::connect(ch.get(), &DataChannel::message,
                                              [this, ch](const DataChannelMessage& m) {
                                                  atHost[ch->label().toStdString()].push_back(m);
                                              });
                         });
        for (auto& [label, ch] : clientChannels) {
            QObject::connect(ch.get(), &DataChannel::message,
                             [this, label = label](const DataChannelMessage& m) {
                                 atClient[label].push_back(m);
                             });
        }
    }

    // True only when the host has seen exactly the four channels and every end on both sides is
    // open.
    bool allOpen() {
        if (hostChannels.size() != 4) return false;
        for (auto& [l, ch] : hostChannels) {
            if (ch->readyState() != DataChannelState::Open) return false;
        }
        for (auto& [l, ch] : clientChannels) {
            if (ch->readyState() != DataChannelState::Open) return false;
        }
        return true;
    }

    PeerPair pair;
    std::map<std::string, DataChannelPtr> clientChannels, hostChannels;
    std::map<std::string, std::vector<DataChannelMessage>> atHost, atClient;
};

TEST_F(RealPeersTest, HostSeesFourChannelsWithTheirOptionsAndMessagesFlowBothWays) {
    pair.negotiate();
    ASSERT_TRUE(pair.waitConnected());
    ASSERT_TRUE(QTest::qWaitFor([&] { return allOpen(); }, 10000))
        << "channels open: " << hostChannels.size();

    for (const auto& spec : kChannels) {
        const auto& ch = hostChannels.at(spec.label);
        EXPECT_EQ(ch->ordered(), spec.ordered) << spec.label;
        EXPECT_EQ(ch->maxRetransmits(), spec.maxRetransmits) << spec.label;
    }

    // Four bytes including a zero and 0xff, so they must travel as binary.
    const QByteArray binary("\x00\x01\xfe\xff", 4);
    auto bothKinds = [](const std::vector<DataChannelMessage>& messages) {
        return std::any_of(messages.begin(), messages.end(), [](auto& m) { return m.binary; }) &&
               std::any_of(messages.begin(), messages.end(), [](auto& m) { return !m.binary; });
    };
    auto hasUtf8Text = [](const std::vector<DataChannelMessage>& messages) {
        return std::any_of(messages.begin(), messages.end(),
                           [](auto& m) { return !m.binary && m.data.startsWith("utf8 "); });
    };
    // An optional counts as true when it holds a value, so pel-input with 0 skips the UTF-8 check,
    // while pel-control with none must also have received the text sent as UTF-8.
    auto arrived = [&](const ChannelSpec& spec) {
        return bothKinds(atHost[spec.label]) && bothKinds(atClient[spec.label]) &&
               (spec.maxRetransmits || hasUtf8Text(atClient[spec.label]));
    };
    // Channels without retransmissions may lose a message on a loaded
    // machine: those send again until both directions got through.
    auto sendAll = [&](bool lostOnly) {
        for (const auto& spec : kChannels) {
            // In the resend round this skips the reliable channels (no value) and the lossy ones
            // that already arrived, so only lossy channels still missing a message send again.
            if (lostOnly && (!spec.maxRetransmits || arrived(spec))) continue;
            clientChannels.at(spec.label)
                ->send(QStringLiteral("{\"t\":\"hello\",\"ch\":\"%1\"}").arg(spec.label));
            clientChannels.at(spec.label)->send(binary);
            hostChannels.at(spec.label)->send(QStringLiteral("reply ü €"));
            // 65536 bytes, one more than the refused size in the next test, so the largest message
            // that may be sent.
            hostChannels.at(spec.label)->send(QByteArray(65536, 'z'));
            // The text handed over as UTF-8 goes only on reliable channels, where it cannot be
            // lost.
            if (!spec.maxRetransmits)
                hostChannels.at(spec.label)->sendText(QByteArray("utf8 \xc3\xbc \xe2\x82\xac"));
        }
    };
    sendAll(false);
    QElapsedTimer sinceSent;
    sinceSent.start();
    // The predicate is polled while waiting; each call past 500 ms since the last send resends
    // what is missing and restarts the timer.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (sinceSent.elapsed() > 500) {
                sendAll(true);
                sinceSent.restart();
            }
            return std::all_of(std::begin(kChannels), std::end(kChannels), arrived);
        },
        10000));
    for (const auto& spec : kChannels) {
        const auto& host = atHost[spec.label];
        const auto& client = atClient[spec.label];
        // Text and binary keep their kind and content.
        auto text = std::find_if(host.begin(), host.end(), [](auto& m) { return !m.binary; });
        auto bin = std::find_if(host.begin(), host.end(), [](auto& m) { return m.binary; });
        ASSERT_NE(text, host.end());
        ASSERT_NE(bin, host.end());
        EXPECT_EQ(text->text(), QStringLiteral("{\"t\":\"hello\",\"ch\":\"%1\"}").arg(spec.label));
        EXPECT_EQ(bin->data, binary);
        // The first text that is not the UTF-8 one is the host's reply.
        auto back = std::find_if(client.begin(), client.end(), [](auto& m) {
            return !m.binary && !m.data.startsWith("utf8 ");
        });
        ASSERT_NE(back, client.end());
        // Text arrives as the UTF-8 it travelled in.
        EXPECT_EQ(back->text(), QStringLiteral("reply ü €"));
        EXPECT_EQ(back->data, QByteArray("reply \xc3\xbc \xe2\x82\xac"));
        // A text handed over as UTF-8 is a text message like any other (on
        // the reliable channels, where it cannot be lost).
        if (!spec.maxRetransmits) {
            const auto utf8 = std::find_if(client.begin(), client.end(), [](auto& m) {
                return !m.binary && m.data.startsWith("utf8 ");
            });
            ASSERT_NE(utf8, client.end()) << spec.label;
            EXPECT_EQ(utf8->text(), QStringLiteral("utf8 ü €"));
        }
        // The only binary the host sends is the 65536-byte block, so the first binary at the
        // client is that one.
        auto big = std::find_if(client.begin(), client.end(), [](auto& m) { return m.binary; });
        ASSERT_NE(big, client.end());
        EXPECT_EQ(big->data.size(), 65536);
    }
}

TEST_F(RealPeersTest, EmptyAndOversizedMessagesAreRefusedAndTheChannelLivesOn) {
    pair.negotiate();
    ASSERT_TRUE(pair.waitConnected());
    ASSERT_TRUE(QTest::qWaitFor([&] { return allOpen(); }, 10000));
    auto& control = clientChannels.at("pel-control");
    // An empty message is refused whether it is text or binary.
    EXPECT_THROW(control->send(QString()), WebRtcError);
    EXPECT_THROW(control->send(QByteArray()), WebRtcError);
    // 65537 bytes is refused; the previous test sent 65536 on every channel.
    EXPECT_THROW(control->send(QByteArray(65537, 'x')), WebRtcError);
    EXPECT_THROW(control->sendText(QByteArray()), WebRtcError);
    EXPECT_THROW(control->sendText(QByteArray(65537, 'x')), WebRtcError);
    // A message after the refusals must still arrive, and both ends stay open.
    control->send(QStringLiteral("still alive"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !atHost["pel-control"].empty(); }, 5000));
    EXPECT_EQ(atHost["pel-control"].back().text(), QStringLiteral("still alive"));
    EXPECT_EQ(control->readyState(), DataChannelState::Open);
    EXPECT_EQ(hostChannels.at("pel-control")->readyState(), DataChannelState::Open);
}

TEST_F(RealPeersTest, ClosingTheClientClosesTheHostsChannels) {
    pair.negotiate();
    ASSERT_TRUE(pair.waitConnected());
    ASSERT_TRUE(QTest::qWaitFor([&] { return allOpen(); }, 10000));
    // The host channel's state changes are collected while the client closes.
    std::vector<DataChannelState> controlStates;
    QObject::connect(hostChannels.at("pel-control").get(), &DataChannel::stateChanged,
                     [&](DataChannelState s) { controlStates.push_back(s); });
    // Closing is felt on the client's side at once: its channel is Closed without waiting, and
    // sending or making an offer then throws.
    pair.client->close();
    EXPECT_EQ(clientChannels.at("pel-control")->readyState(), DataChannelState::Closed);
    EXPECT_THROW(clientChannels.at("pel-control")->send(QStringLiteral("x")), WebRtcError);
    EXPECT_THROW(runTask(pair.client->createOffer()), WebRtcError);
    // The host learns of the close over the network, so it gets up to 15 seconds.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return hostChannels.at("pel-control")->readyState() == DataChannelState::Closed; },
        15000));
}

// Peers with the link layer on top, as the program makes them: no media, so
// no RTCP either; the round-trip time comes from the layer's heartbeat echoes
// on both sides.
TEST(LinkedPeersTest, CandidatePairReportsThePlausibleRoundTripTimeOnBothSides) {
    // Both peers come from the link factory; the control channel gives the connection something to
    // negotiate, since there is no media.
    SystemClock clock;
    PeerPair pair(webrtc::link::createLinkedGstFactory(clock));
    auto control = pair.client->createDataChannel(QStringLiteral("pel-control"), {});
    pair.negotiate();
    ASSERT_TRUE(pair.waitConnected());
    // The same check runs on the client, then on the host.
    for (const auto& pc : {pair.client, pair.host}) {
        SCOPED_TRACE(pc == pair.client ? "client" : "host");
        double rtt = 0;
        QString state;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                // If several candidate-pair reports come back, the last one decides state and
                // time.
                for (const auto& r : runTask(pc->getStats())) {
                    if (r.type != QStringLiteral("candidate-pair")) continue;
                    state = r.values.value(QStringLiteral("state")).toString();
                    rtt = r.values.value(QStringLiteral("currentRoundTripTime")).toDouble();
                }
                return rtt > 0;
            },
            5000));
        EXPECT_EQ(state, QStringLiteral("succeeded"));
        // The time is in seconds, so this bounds a loopback round trip at 100 ms.
        EXPECT_LT(rtt, 0.1) << "loopback";
    }
}

}  // namespace
}  // namespace pellory::test
