#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>

#include <iostream>

#include <gst/video/video-event.h>
#include "peer_pair.h"
#include "services/wire/sdp_enhancer.h"

#include "webrtc/gst/gst_internal.h"
#include "webrtc/screen_capture_x11.h"
#include "webrtc/sdp_reader.h"
#include "webrtc/video_renderer.h"
#include "x_noise.h"
#include "xvfb_display.h"
#include "video_session.h"

namespace pellory::test {
namespace {

using namespace pellory::webrtc;

TEST_F(VideoSessionTest, DecodedFramesStatsAndLiveSenderParametersReachTheClient) {
    XNoise noise(xvfb.name());
    ASSERT_TRUE(noise.ok());
    auto sender = startHost(30);
    pair.negotiate(rewriteForRemoteDesktop);
    // The host answered the receive-only offer with a sending video section.
    const auto answered = parseSdpMedia(pair.answerSdp);
    ASSERT_FALSE(answered.empty());
    EXPECT_EQ(answered[0].kind, QStringLiteral("video"));
    EXPECT_EQ(answered[0].direction, QStringLiteral("sendonly"));
    ASSERT_TRUE(pair.waitConnected());

    ASSERT_TRUE(QTest::qWaitFor([&] { return renderer.framesRendered() > 10; }, 15000))
        << "frames rendered: " << renderer.framesRendered();
    EXPECT_EQ(renderer.frameSize(), QSize(640, 480));

    // The decoder's figures reach the report once a second of frames is in;
    // how many frames a second is a benchmark's question, not this test's.
    StatsReports stats;
    const StatsReport* inbound = nullptr;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            stats = runTask(pair.client->getStats());
            inbound = findReport(stats, QStringLiteral("inbound-rtp"), QStringLiteral("video"));
            return inbound &&
                   inbound->values.value(QStringLiteral("framesPerSecond")).toDouble() > 0 &&
                   inbound->values.value(QStringLiteral("bytesReceived")).toDouble() > 10000;
        },
        15000));
    ASSERT_NE(inbound, nullptr);
    EXPECT_EQ(inbound->values.value(QStringLiteral("frameWidth")).toInt(), 640);
    EXPECT_EQ(inbound->values.value(QStringLiteral("frameHeight")).toInt(), 480);
    // Loss and jitter come from webrtcbin; the time in the jitter buffer and
    // in the decoder is timed by the layer where packets and frames pass (the
    // means here include the start, when packets wait for the stream's first
    // keyframe and the receive branch).
    const auto value = [&](const char* key) { return inbound->values.value(QLatin1String(key)); };
    EXPECT_GT(value("packetsReceived").toLongLong(), 0);
    // webrtcbin leaves out packetsLost on this pair (the two-desk session
    // has it); where present it is a count.
    if (value("packetsLost").isValid()) {
        EXPECT_GE(value("packetsLost").toLongLong(), 0);
    }
    EXPECT_TRUE(value("jitter").isValid());
    EXPECT_GE(value("jitter").toDouble(), 0);
    const double decoded = value("framesDecoded").toDouble();
    const double emitted = value("jitterBufferEmittedCount").toDouble();
    ASSERT_GT(decoded, 0);
    ASSERT_GT(emitted, 0);
    // Means per frame and per packet that a working path cannot exceed.
    EXPECT_GT(value("totalDecodeTime").toDouble(), 0);
    EXPECT_LT(value("totalDecodeTime").toDouble() / decoded, 0.5);
    EXPECT_GE(value("jitterBufferDelay").toDouble(), 0);
    EXPECT_LT(value("jitterBufferDelay").toDouble() / emitted, 0.5);
    std::cout << "received " << value("packetsReceived").toLongLong() << " packets, lost "
              << value("packetsLost").toString().toStdString() << ", jitter "
              << value("jitter").toDouble() * 1000 << " ms; jitter buffer "
              << value("jitterBufferDelay").toDouble() / emitted * 1000 << " ms per packet; decode "
              << value("totalDecodeTime").toDouble() / decoded * 1000 << " ms per frame\n";
    const auto* pairReport = findReport(stats, QStringLiteral("candidate-pair"));
    ASSERT_NE(pairReport, nullptr);
    EXPECT_EQ(pairReport->values.value(QStringLiteral("state")).toString(),
              QStringLiteral("succeeded"));
    // The host sends video, so the client's RTCP receiver reports give it the
    // round-trip time (never zero; loopback keeps it far below a second even
    // on a busy machine; the figure itself is the benchmarks' business).
    double hostRtt = 0;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const auto hostStats = runTask(pair.host->getStats());
            const auto* hostPair = findReport(hostStats, QStringLiteral("candidate-pair"));
            hostRtt =
                hostPair ? hostPair->values.value(QStringLiteral("currentRoundTripTime")).toDouble()
                         : 0;
            return hostRtt > 0;
        },
        10000))
        << "no round-trip time at the host";
    EXPECT_LT(hostRtt, 1.0);

    const Sample before = measure(2500);
    RtpSendParameters p = sender->getParameters();
    ASSERT_EQ(p.encodings.size(), 1u);
    p.encodings[0].maxBitrate = 250'000;
    p.encodings[0].scaleResolutionDownBy = 2.0;
    p.encodings[0].maxFramerate = 10;
    p.degradationPreference = DegradationPreference::MaintainResolution;
    runTask(sender->setParameters(p));
    EXPECT_EQ(sender->getParameters().encodings[0].maxBitrate, 250'000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return renderer.frameSize() == QSize(320, 240); }, 5000))
        << "size now " << renderer.frameSize().width() << "x" << renderer.frameSize().height();
    QTest::qWait(1500);  // let the encoder's rate control settle
    const Sample after = measure(3000);
    std::cout << "before: " << before.kbps << " kbit/s " << before.fps
              << " fps; after: " << after.kbps << " kbit/s " << after.fps << " fps\n";
    EXPECT_EQ(after.size, QSize(320, 240));
    // Only ceilings: a busy machine can lower the figures, never raise them,
    // so these hold however loaded it is. Frames still flow.
    EXPECT_LT(after.fps, 13);
    EXPECT_LT(after.kbps, 450);
    const qint64 limited = renderer.framesRendered();
    EXPECT_TRUE(QTest::qWaitFor([&] { return renderer.framesRendered() > limited + 5; }, 10000));

    // Switching the sender off stops the video; switching it on resumes it.
    p.encodings[0].active = false;
    runTask(sender->setParameters(p));
    EXPECT_TRUE(waitUntilQuiet(1000)) << "frames keep coming from an inactive sender";
    p.encodings[0].active = true;
    runTask(sender->setParameters(p));
    const qint64 resumed = renderer.framesRendered();
    EXPECT_TRUE(QTest::qWaitFor([&] { return renderer.framesRendered() > resumed + 3; }, 10000));
}

TEST_F(VideoSessionTest, ReplacedTrackSwitchesTheCapturedPictureWithoutRenegotiation) {
    XNoise noise(xvfb.name());
    ASSERT_TRUE(noise.ok());
    auto sender = startHost(30);
    pair.negotiate();
    ASSERT_TRUE(pair.waitConnected());
    ASSERT_TRUE(QTest::qWaitFor([&] { return renderer.framesRendered() > 5; }, 15000));
    const QString offerBefore = pair.client->localDescription()->sdp;
    auto old = sender->track();
    auto next = runTask(capture->getDisplayMedia(
        {VideoCaptureConstraints{std::nullopt, CursorMode::Always, 15}, false}));
    runTask(sender->replaceTrack(next->getVideoTracks().front()));
    old->stop();
    const qint64 framesAtSwitch = renderer.framesRendered();
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return renderer.framesRendered() > framesAtSwitch + 10; }, 10000));
    EXPECT_EQ(sender->track(), next->getVideoTracks().front());
    EXPECT_EQ(pair.client->localDescription()->sdp, offerBefore);
}

TEST_F(VideoSessionTest, TrackReplacedBeforeTheConnectionIsUpIsWhatArrives) {
    XNoise noise(xvfb.name());
    ASSERT_TRUE(noise.ok());
    auto sender = startHost(30);
    // The host's send chain is built and capturing, but nothing can leave:
    // the client has not seen the answer yet.
    auto offer = runTask(pair.client->createOffer());
    runTask(pair.client->setLocalDescription(offer));
    runTask(pair.host->setRemoteDescription(offer));
    pair.flushCandidates();
    auto answer = runTask(pair.host->createAnswer());
    runTask(pair.host->setLocalDescription(answer));
    QTest::qWait(500);  // let capture and encoder fill every queue on the way

    auto half = runTask(capture->getDisplayMedia(
        {VideoCaptureConstraints{std::nullopt, CursorMode::Never, 30}, false}));
    // Stopping the old capture must not wait on the transport.
    runTask(sender->replaceTrack(nullptr));
    runTask(sender->replaceTrack(half->getVideoTracks().front()));
    RtpSendParameters p = sender->getParameters();
    p.encodings[0].scaleResolutionDownBy = 2.0;
    runTask(sender->setParameters(p));

    runTask(pair.client->setRemoteDescription(answer));
    pair.flushCandidates();
    ASSERT_TRUE(pair.waitConnected());
    // Frames encoded before the switch may still be on their way at first.
    EXPECT_TRUE(QTest::qWaitFor([&] { return renderer.frameSize() == QSize(320, 240); }, 15000))
        << "size now " << renderer.frameSize().width() << "x" << renderer.frameSize().height();
    const qint64 frames = renderer.framesRendered();
    EXPECT_TRUE(QTest::qWaitFor([&] { return renderer.framesRendered() > frames + 5; }, 5000));
    EXPECT_EQ(renderer.frameSize(), QSize(320, 240));
    EXPECT_EQ(sender->track(), half->getVideoTracks().front());
}

// Sends a keyframe request upstream into the client's receiving video
// branch, as a decoder that lost its reference would: webrtcbin turns it
// into an RTCP PLI to the host.
void requestKeyframeFromClient(const PeerConnectionPtr& client) {
    auto* pc = dynamic_cast<gst::GstPeerConnection*>(client.get());
    ASSERT_NE(pc, nullptr);
    GstIterator* it = gst_element_iterate_src_pads(pc->webrtcbin());
    GValue item = G_VALUE_INIT;
    bool sent = false;
    while (!sent && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* pad = GST_PAD(g_value_get_object(&item));
        GstCaps* caps = gst_pad_get_current_caps(pad);
        const bool video =
            caps && g_strcmp0(gst_structure_get_string(gst_caps_get_structure(caps, 0), "media"),
                              "video") == 0;
        if (caps) gst_caps_unref(caps);
        if (video) {
            sent = gst_pad_send_event(
                pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    EXPECT_TRUE(sent) << "no receiving video pad took the request";
}

TEST_F(VideoSessionTest, StillScreenSendsFramesOnlyOnChangeKeyframeRequestOrNewParameters) {
    // No periodic refresh, so that every frame below has one cause.
    capture = std::make_unique<ScreenCaptureX11>(QString::fromStdString(xvfb.name()),
                                                 ScreenCaptureX11::Options{true, {}});
    auto sender = startHost(30);
    pair.negotiate();
    ASSERT_TRUE(pair.waitConnected());
    ASSERT_TRUE(QTest::qWaitFor([&] { return renderer.framesRendered() >= 1; }, 15000));
    EXPECT_EQ(renderer.frameSize(), QSize(640, 480));
    EXPECT_TRUE(waitUntilQuiet());
    auto framesOver = [&](int ms) {
        const qint64 before = renderer.framesRendered();
        QTest::qWait(ms);
        return renderer.framesRendered() - before;
    };
    EXPECT_LE(framesOver(2000), 1) << "a still screen keeps sending";

    // A change on screen is sent.
    fill(QRect(50, 50, 200, 100), 0xff8000);
    qint64 before = renderer.framesRendered();
    EXPECT_TRUE(QTest::qWaitFor([&] { return renderer.framesRendered() > before; }, 5000))
        << "the change did not reach the client";
    EXPECT_TRUE(waitUntilQuiet());
    EXPECT_LE(framesOver(1000), 1);

    // A keyframe request from the client brings a frame although nothing
    // changed.
    before = renderer.framesRendered();
    requestKeyframeFromClient(pair.client);
    EXPECT_TRUE(QTest::qWaitFor([&] { return renderer.framesRendered() > before; }, 5000))
        << "no frame after the keyframe request";

    // New sender parameters show on the still screen.
    RtpSendParameters p = sender->getParameters();
    p.encodings[0].scaleResolutionDownBy = 2.0;
    runTask(sender->setParameters(p));
    EXPECT_TRUE(QTest::qWaitFor([&] { return renderer.frameSize() == QSize(320, 240); }, 5000))
        << "size now " << renderer.frameSize().width() << "x" << renderer.frameSize().height();

    // At 2 fps, a change right after another is still sent, once the frame
    // rate allows: the screen's last state is what the client sees.
    p.encodings[0].maxFramerate = 2;
    runTask(sender->setParameters(p));
    QTest::qWait(1000);
    for (const unsigned long colour : {0xffffffUL, 0x000000UL}) {
        fill(QRect(100, 100, 100, 100), colour);
        QTest::qWait(100);
    }
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return lastLuma(75, 75) >= 0 && lastLuma(75, 75) < 64; }, 5000))
        << "the client still shows luma " << lastLuma(75, 75);
}

TEST(AnswerTest, ChromiumOfferIsAnsweredWithSendingVideoOnItsOwnPayloadType) {
    XvfbDisplay xvfb({320, 240, 24, {}});
    if (!xvfb.ok()) GTEST_SKIP() << xvfb.error();
    QFile file(qEnvironmentVariable("PELLORY_SOURCE_DIR") +
               QStringLiteral("/tests/data/sdp/chromium-offer.sdp"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString offer = QString::fromUtf8(file.readAll());
    const auto offered = parseSdpMedia(offer);
    const auto expected = chooseVideoPayload(offered.at(0));
    ASSERT_TRUE(expected);

    GstPeerConnectionFactory factory;
    auto host = runTask(factory.createPeerConnection({}));
    ScreenCaptureX11 capture(QString::fromStdString(xvfb.name()));
    auto stream = runTask(capture.getDisplayMedia({VideoCaptureConstraints{}, false}));
    host->addTrack(stream->getVideoTracks().front(), stream);
    runTask(host->setRemoteDescription({SdpType::Offer, offer}));
    auto answer = runTask(host->createAnswer());
    const auto media = parseSdpMedia(answer.sdp);
    ASSERT_GE(media.size(), 3u);
    EXPECT_EQ(media[0].direction, QStringLiteral("sendonly"));
    ASSERT_FALSE(media[0].payloads.empty());
    EXPECT_EQ(media[0].payloads.front().pt, expected->pt);
    EXPECT_EQ(media[0].payloads.front().parameter(QStringLiteral("profile-level-id")),
              expected->parameter(QStringLiteral("profile-level-id")));
    EXPECT_EQ(media[2].kind, QStringLiteral("application"));
    runTask(host->setLocalDescription(answer));
    host->close();
    QTest::qWait(300);
}

}  // namespace
}  // namespace pellory::test
