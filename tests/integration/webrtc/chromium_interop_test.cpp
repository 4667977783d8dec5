/*
 * Runs headless Chromium as the client of a host GstPeerConnection, with the test itself serving
 * the signalling over a loopback WebSocket. The page sends its offer, candidates and periodic
 * reports; the test answers, adds candidates once a remote description exists and keeps the latest
 * report. The host streams the capture of a noisy Xvfb screen and echoes every data channel
 * message. The test passes when a report shows at least 30 decoded frames of the screen's size,
 * echoes of both kinds on all four labels, and the host holds the channels with the options the
 * page gave them.
 */
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

#include "run_task.h"
#include "webrtc/gst_peer_connection.h"
#include "webrtc/screen_capture_x11.h"
#include "x_noise.h"
#include "xvfb_display.h"

namespace pellory::test {
namespace {

using namespace pellory::webrtc;

const char* kChromium = "/usr/bin/chromium";

// Headless Chromium as the client (chromium_client.html) against our host,
// signaled through a WebSocket served by the test on loopback.
TEST(ChromiumInteropTest, BrowserClientReceivesOurVideoAndTalksOnEveryChannel) {
    // Skips rather than fails on machines without the browser at this path.
    if (!QFileInfo::exists(QString::fromLatin1(kChromium))) GTEST_SKIP() << "no " << kChromium;
    // 640 × 360 is the frame size the report must show at the end.
    XvfbDisplay xvfb({640, 360, 24, {}});
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb unavailable: " << xvfb.error();
    // The capture sends frames only when the screen changes: keep it busy.
    XNoise noise(xvfb.name(), 30);

    QWebSocketServer server(QStringLiteral("signaling"), QWebSocketServer::NonSecureMode);
    // Port 0 lets the system pick a free port, which reaches the page through its URL.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));

    GstPeerConnectionFactory factory;
    auto host = runTask(factory.createPeerConnection({}));
    ScreenCaptureX11 capture(QString::fromStdString(xvfb.name()));
    const auto sources = runTask(capture.getSources());
    auto stream = runTask(capture.getDisplayMedia(
        {VideoCaptureConstraints{sources.at(0).id, CursorMode::Always, 30}, false}));
    host->addTrack(stream->getVideoTracks().front(), stream);

    std::map<QString, DataChannelPtr> channels;
    // The page creates the channels; the host learns of each through this signal and keeps it by
    // label.
    QObject::connect(host.get(), &PeerConnection::dataChannel, [&](const DataChannelPtr& ch) {
        channels[ch->label()] = ch;
        QObject::connect(ch.get(), &DataChannel::message, [ch](const DataChannelMessage& m) {
            // Binary comes back unchanged and text with "echo:" in front, which is what the final
            // checks expect.
            if (m.binary) {
                ch->send(m.data);
            } else {
                ch->send(QStringLiteral("echo:") + m.text());
            }
        });
    });

    // Null until the page connects; send uses it, and the host has candidates to send only after
    // setLocalDescription, which runs in the page's offer handler.
    QWebSocket* page = nullptr;
    QJsonObject lastReport;
    // Candidates that arrive before the offer cannot be added yet; they are kept and added in
    // order once the remote description is set.
    std::vector<IceCandidate> early;
    auto send = [&](const QJsonObject& o) {
        page->sendTextMessage(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
    };
    QObject::connect(host.get(), &PeerConnection::iceCandidate, [&](const IceCandidate& c) {
        send({{"type", "candidate"},
              {"candidate", c.candidate},
              {"sdpMid", c.sdpMid.value_or(QString())},
              {"sdpMLineIndex", c.sdpMLineIndex.value_or(0)}});
    });
    QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
        page = server.nextPendingConnection();
        QObject::connect(page, &QWebSocket::textMessageReceived, [&](const QString& text) {
            const auto o = QJsonDocument::fromJson(text.toUtf8()).object();
            const auto type = o.value("type").toString();
            if (type == "offer") {
                SessionDescription offer{SdpType::Offer, o.value("sdp").toString()};
                runTask(host->setRemoteDescription(offer));
                // Early candidates are added only after setRemoteDescription, then the list is
                // emptied so none is added twice.
                for (auto& c : early) runTask(host->addIceCandidate(c));
                early.clear();
                auto answer = runTask(host->createAnswer());
                runTask(host->setLocalDescription(answer));
                send({{"type", "answer"}, {"sdp", answer.sdp}});
            } else if (type == "candidate") {
                IceCandidate c{o.value("candidate").toString(), o.value("sdpMid").toString(),
                               o.value("sdpMLineIndex").toInt()};
                if (host->remoteDescription()) {
                    runTask(host->addIceCandidate(c));
                } else {
                    early.push_back(c);
                }
            } else if (type == "report") {
                // Each report replaces the previous one; done and the final checks read only the
                // latest.
                lastReport = o;
            }
        });
    });

    // A fresh profile directory, removed when the test ends, so no earlier run's state reaches the
    // browser.
    QTemporaryDir profile;
    QProcess chromium;
    chromium.setProgram(QString::fromLatin1(kChromium));
    // The page is loaded from the source tree named by PELLORY_SOURCE_DIR and learns the
    // signalling port from its query string.
    const QString pageUrl =
        QStringLiteral("file://%1/tests/integration/webrtc/chromium_client.html?port=%2")
            .arg(qEnvironmentVariable("PELLORY_SOURCE_DIR"))
            .arg(server.serverPort());
    // Loopback peer connections are allowed and mDNS hiding of local addresses is off, so the
    // page's candidates carry addresses the host can reach on this machine.
    chromium.setArguments(
        {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"),
         QStringLiteral("--disable-gpu"), QStringLiteral("--disable-background-networking"),
         QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
         QStringLiteral("--no-first-run"), QStringLiteral("--allow-loopback-in-peer-connection"),
         QStringLiteral("--disable-features=WebRtcHideLocalIpsWithMdns"),
         QStringLiteral("--autoplay-policy=no-user-gesture-required"),
         QStringLiteral("--user-data-dir=") + profile.path(), pageUrl});
    // Both output streams land in one channel, so the failure message below shows them together.
    chromium.setProcessChannelMode(QProcess::MergedChannels);
    chromium.start();
    ASSERT_TRUE(chromium.waitForStarted(10000));

    const char* labels[] = {"pel-input", "pel-events", "pel-control", "pel-audio"};
    auto done = [&] {
        // Thirty decoded frames show that video keeps coming, not just a first frame.
        if (lastReport.value("framesDecoded").toInt() < 30) return false;
        const auto echoes = lastReport.value("echoes").toObject();
        for (const char* l : labels) {
            if (!echoes.contains(QStringLiteral("%1:text").arg(QLatin1String(l)))) return false;
            if (!echoes.contains(QStringLiteral("%1:binary").arg(QLatin1String(l)))) return false;
        }
        return true;
    };
    const bool ok = QTest::qWaitFor(done, 40000);
    // The browser is stopped before the assertion so its output is complete when read into the
    // failure message.
    chromium.kill();
    chromium.waitForFinished(5000);
    ASSERT_TRUE(ok) << "last report: " << QJsonDocument(lastReport).toJson().toStdString()
                    << "\nchromium: " << chromium.readAll().right(2000).toStdString();
    EXPECT_EQ(lastReport.value("frameWidth").toInt(), 640);
    EXPECT_EQ(lastReport.value("frameHeight").toInt(), 360);
    const auto echoes = lastReport.value("echoes").toObject();
    for (const char* l : labels) {
        EXPECT_EQ(echoes.value(QStringLiteral("%1:text").arg(QLatin1String(l))).toString(),
                  QStringLiteral("echo:hello %1").arg(QLatin1String(l)));
        EXPECT_EQ(echoes.value(QStringLiteral("%1:binary").arg(QLatin1String(l))).toString(),
                  QStringLiteral("7,8,9"));
    }
    // The host saw the browser's channels with their options.
    ASSERT_EQ(channels.size(), 4u);
    // The page made pel-input unordered with no retransmissions and pel-control ordered; the host
    // must see the same.
    EXPECT_FALSE(channels.at(QStringLiteral("pel-input"))->ordered());
    EXPECT_EQ(channels.at(QStringLiteral("pel-input"))->maxRetransmits(), 0);
    EXPECT_TRUE(channels.at(QStringLiteral("pel-control"))->ordered());
    host->close();
    // The short wait lets the close play out before the objects are destroyed.
    QTest::qWait(300);
}

}  // namespace
}  // namespace pellory::test
