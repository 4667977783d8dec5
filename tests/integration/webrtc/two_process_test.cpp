/*
 * Runs the client in this process against a host in a child process, exchanging one compact JSON
 * object per line over the child's stdin and stdout. SetUp starts the child on an Xvfb display and
 * builds a receive-only client with four data channels and a renderer. It also sends the client's
 * candidates to the child as JSON. readHost applies the answer and adds the host's candidates,
 * holding them back until a remote description exists. connectSession sends the offer and returns
 * once every channel is open and frames render.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <csignal>

#include "run_task.h"
#include "webrtc/gst_peer_connection.h"
#include "webrtc/video_renderer.h"
#include "x_noise.h"
#include "xvfb_display.h"

namespace pellory::test {
namespace {

using namespace pellory::webrtc;

// The client here, the host in a child process (webrtc_peer), signaled over
// the child's stdin/stdout.
class TwoProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!xvfb.ok()) GTEST_SKIP() << "Xvfb unavailable: " << xvfb.error();
        host.setProgram(QStringLiteral(PELLORY_WEBRTC_PEER));
        host.setArguments({QString::fromStdString(xvfb.name())});
        // Forwarding stderr keeps the child's logs out of the stdout stream that readHost parses
        // as JSON.
        host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&host, &QProcess::readyReadStandardOutput, [this] { readHost(); });
        host.start();
        ASSERT_TRUE(host.waitForStarted(5000));

        client = runTask(factory.createPeerConnection({}));
        client->addTransceiver(MediaKind::Video, TransceiverDirection::RecvOnly);
        client->addTransceiver(MediaKind::Audio, TransceiverDirection::RecvOnly);
        for (const char* label : {"pel-input", "pel-events", "pel-control", "pel-audio"}) {
            // pel-input and pel-audio get false and an optional 0 in the channel options; the
            // other two get true and no value.
            const bool lossy = QByteArray(label) == "pel-input" || QByteArray(label) == "pel-audio";
            auto ch = client->createDataChannel(
                QString::fromLatin1(label),
                {!lossy, lossy ? std::optional<int>(0) : std::nullopt, {}});
            // Messages are stored by label; the slot holds its own copy of ch.
            QObject::connect(
                ch.get(), &DataChannel::message,
                [this, ch](const DataChannelMessage& m) { received[ch->label()].push_back(m); });
            channels.push_back(ch);
        }
        renderer.initialize();
        // Only video tracks reach the renderer; audio tracks are ignored.
        QObject::connect(client.get(), &PeerConnection::track, [this](const TrackEvent& e) {
            if (e.track->kind() != MediaKind::Video) return;
            auto stream = createLocalMediaStream(QStringLiteral("pel-remote"));
            stream->addTrack(e.track);
            renderer.setSource(stream);
        });
        QObject::connect(client.get(), &PeerConnection::iceCandidate,
                         [this](const IceCandidate& c) {
                             // A missing sdpMid is sent as an empty string and a missing index as
                             // 0.
                             send({{"type", "candidate"},
                                   {"candidate", c.candidate},
                                   {"sdpMid", c.sdpMid.value_or(QString())},
                                   {"sdpMLineIndex", c.sdpMLineIndex.value_or(0)}});
                         });
    }

    void TearDown() override {
        // Disconnecting first keeps readHost from running on a fixture being torn down while the
        // child exits.
        QObject::disconnect(&host, nullptr, nullptr, nullptr);
        if (client) client->close();
        if (host.state() != QProcess::NotRunning) {
            host.kill();
            host.waitForFinished(5000);
        }
    }

    void send(const QJsonObject& o) {
        // Newline-terminated compact JSON matches the line-by-line reading on each side.
        host.write(QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n');
    }

    void readHost() {
        // Only complete lines are read; a partial line stays buffered until the next readyRead.
        while (host.canReadLine()) {
            const auto o = QJsonDocument::fromJson(host.readLine()).object();
            const auto type = o.value("type").toString();
            // Every message is recorded for hostSaid, whatever its type.
            fromHost.push_back(o);
            if (type == "answer") {
                // Applies the answer, then adds the held-back candidates in arrival order and
                // clears them.
                [[maybe_unused]] auto t = [](TwoProcessTest* self, QString sdp) -> QCoro::Task<> {
                    SessionDescription answer{SdpType::Answer, sdp};
                    co_await self->client->setRemoteDescription(answer);
                    for (auto& c : self->early) co_await self->client->addIceCandidate(c);
                    self->early.clear();
                }(this, o.value("sdp").toString());
            } else if (type == "candidate") {
                IceCandidate c{o.value("candidate").toString(), o.value("sdpMid").toString(),
                               o.value("sdpMLineIndex").toInt()};
                // Candidates that arrive before the answer is applied wait in early for the answer
                // task.
                if (client->remoteDescription()) {
                    runTask(client->addIceCandidate(c));
                } else {
                    early.push_back(c);
                }
            }
        }
    }

    // True if any recorded message has this type and, when key is given, that field equals value.
    bool hostSaid(const QString& type, const QString& key = {}, const QString& value = {}) const {
        for (const auto& o : fromHost) {
            if (o.value("type").toString() == type &&
                (key.isEmpty() || o.value(key).toString() == value))
                return true;
        }
        return false;
    }

    void connectSession() {
        // The child reports ready or error once it is set up; an error fails the session.
        ASSERT_TRUE(QTest::qWaitFor([&] { return hostSaid("ready") || hostSaid("error"); }, 10000));
        ASSERT_FALSE(hostSaid("error"));
        auto offer = runTask(client->createOffer());
        runTask(client->setLocalDescription(offer));
        send({{"type", "offer"}, {"sdp", offer.sdp}});
        // The answer and the host's candidates come back through readHost while qWaitFor runs the
        // event loop.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return std::all_of(channels.begin(), channels.end(), [](auto& c) {
                    return c->readyState() == DataChannelState::Open;
                });
            },
            15000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return renderer.framesRendered() > 5; }, 15000));
    }

    // The 640x360 size is what the first test expects decoded frames to measure.
    XvfbDisplay xvfb{XvfbDisplay::Options{640, 360, 24, {}}};
    // The capture sends frames only when the screen changes: keep it busy.
    XNoise noise{xvfb.name(), 30};
    QProcess host;
    GstPeerConnectionFactory factory;
    PeerConnectionPtr client;
    std::vector<DataChannelPtr> channels;
    std::map<QString, std::vector<DataChannelMessage>> received;
    std::vector<QJsonObject> fromHost;
    std::vector<IceCandidate> early;
    VideoRenderer renderer;
};

TEST_F(TwoProcessTest, SessionAcrossProcessesCarriesVideoAndEveryChannel) {
    connectSession();
    // connectSession asserts inside a helper, so its fatal failures must be checked here before
    // going on.
    if (HasFatalFailure()) return;
    EXPECT_EQ(renderer.frameSize(), QSize(640, 360));
    for (auto& ch : channels) {
        // Each channel sends one text and one three-byte binary message; the text is expected back
        // prefixed with "echo:".
        ch->send(QStringLiteral("hi ") + ch->label());
        ch->send(QByteArray("\x01\x02\x03", 3));
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (auto& ch : channels) {
                if (received[ch->label()].size() < 2) return false;
            }
            return true;
        },
        10000));
    for (auto& ch : channels) {
        const auto& got = received[ch->label()];
        EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](auto& m) {
            return !m.binary && m.text() == "echo:hi " + ch->label();
        })) << ch->label().toStdString();
        EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](auto& m) {
            return m.binary && m.data == QByteArray("\x01\x02\x03", 3);
        }));
    }
}

TEST_F(TwoProcessTest, HostThatExitsClosesTheClientsChannels) {
    connectSession();
    if (HasFatalFailure()) return;
    // terminate lets the child shut down in order; the client's channels must then reach Closed.
    host.terminate();  // the host closes its connection on the way out
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return std::all_of(channels.begin(), channels.end(),
                               [](auto& c) { return c->readyState() == DataChannelState::Closed; });
        },
        10000));
    EXPECT_TRUE(host.waitForFinished(5000));
}

TEST_F(TwoProcessTest, KilledHostStopsTheVideoAndTheClientClosesCleanly) {
    connectSession();
    if (HasFatalFailure()) return;
    host.kill();
    ASSERT_TRUE(host.waitForFinished(5000));
    // The pause lets frames already in flight drain before the count is sampled.
    QTest::qWait(500);
    const qint64 frames = renderer.framesRendered();
    QTest::qWait(1000);
    EXPECT_EQ(renderer.framesRendered(), frames) << "no video arrives from a dead host";
    // Sending into the void is still accepted locally; nothing blocks.
    EXPECT_NO_THROW(channels[2]->send(QStringLiteral("anyone?")));
    client->close();
    EXPECT_EQ(client->connectionState(), PeerConnectionState::Closed);
    EXPECT_EQ(channels[2]->readyState(), DataChannelState::Closed);
}

}  // namespace
}  // namespace pellory::test
