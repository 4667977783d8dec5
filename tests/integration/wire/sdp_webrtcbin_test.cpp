// Rewritten descriptions, from captured real stacks and from a live webrtcbin
// pair, must still be accepted by webrtcbin.
#include <gtest/gtest.h>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <cstring>
#include <memory>
#include <string>

#include "services/wire/quality_preset.h"
#include "services/wire/sdp_enhancer.h"

using pellory::enhanceSdpForRemoteDesktop;
using pellory::QualityPreset;

namespace {

// Looks under tests/data/sdp in the PELLORY_SOURCE_DIR tree; a missing file gives an empty string,
// which callers treat as a test failure.
std::string readSdp(const char* name) {
    QFile file(QString::fromLocal8Bit(qgetenv("PELLORY_SOURCE_DIR")) + "/tests/data/sdp/" + name);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll().toStdString();
}

// Lets unique_ptr release the pipeline through GStreamer's reference count instead of delete.
struct GstObjectUnref {
    void operator()(gpointer p) const { gst_object_unref(p); }
};

// One webrtcbin in a playing pipeline.
class Peer {
public:
    // The pipeline owns webrtcbin once it has been added, so only the pipeline is held and
    // released. The max-bundle policy puts every media section on one transport.
    Peer() {
        pipeline_.reset(gst_pipeline_new(nullptr));
        webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
        g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        gst_bin_add(GST_BIN(pipeline_.get()), webrtc_);
        // The pipeline must be PLAYING before the description and offer or answer signals below
        // are emitted.
        gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
    }
    // Setting the state to NULL before unique_ptr drops the pipeline lets webrtcbin shut down
    // while it is still in its bin.
    ~Peer() { gst_element_set_state(pipeline_.get(), GST_STATE_NULL); }

    GstElement* webrtc() const { return webrtc_; }

    // Adds a receive-only transceiver. A caps string with several structures offers each as a
    // payload choice. The transceiver returned by the signal holds its own reference, which is
    // dropped at once.
    void addRecvOnly(const char* caps) {
        GstCaps* c = gst_caps_from_string(caps);
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_signal_emit_by_name(webrtc_, "add-transceiver",
                              GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, c, &transceiver);
        gst_caps_unref(c);
        if (transceiver) gst_object_unref(transceiver);
    }

    // Empty string on success, else the error.
    std::string set(const char* signal, GstWebRTCSDPType type, const std::string& text) {
        // Parses the text, hands it to webrtcbin through `signal`, and blocks until the promise is
        // answered.
        GstSDPMessage* sdp = nullptr;
        gst_sdp_message_new_from_text(text.c_str(), &sdp);
        if (!sdp) return "unparsable SDP";
        GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, sdp);
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, signal, desc, promise);
        // Waiting makes the call synchronous: when it returns, webrtcbin has applied the
        // description or has refused it.
        gst_promise_wait(promise);
        std::string error;
        const GstStructure* reply = gst_promise_get_reply(promise);
        // webrtcbin reports a refusal as an "error" field in the reply, not as a failed promise,
        // so an empty reply counts as success.
        if (reply && gst_structure_has_field(reply, "error")) {
            GError* e = nullptr;
            gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
            error = e ? e->message : "error";
            if (e) g_error_free(e);
        }
        gst_promise_unref(promise);
        gst_webrtc_session_description_free(desc);
        return error;
    }

    // Emits create-offer or create-answer and returns the SDP found under `field` ("offer" or
    // "answer") in the reply, or an empty string if there is none.
    std::string create(const char* signal, const char* field) {
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, signal, nullptr, promise);
        gst_promise_wait(promise);
        const GstStructure* reply = gst_promise_get_reply(promise);
        GstWebRTCSessionDescription* desc = nullptr;
        std::string text;
        if (reply &&
            gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr)) {
            gchar* t = gst_sdp_message_as_text(desc->sdp);
            text = t;
            g_free(t);
            gst_webrtc_session_description_free(desc);
        }
        gst_promise_unref(promise);
        return text;
    }

    // Read as a plain gint so that it can be compared with the GstWebRTCSignalingState values.
    gint signalingState() const {
        gint state = 0;
        g_object_get(webrtc_, "signaling-state", &state, nullptr);
        return state;
    }

private:
    std::unique_ptr<GstElement, GstObjectUnref> pipeline_;
    GstElement* webrtc_ = nullptr;
};

// What a viewer asks for: receive-only video and audio, and a data channel.
void addClientTransceivers(Peer& client) {
    // One video transceiver carries two payload choices: VP8 on 96 and H.264 on 102. The speed
    // test below expects the rewrite to move 102 ahead of 96.
    client.addRecvOnly(
        "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000;"
        "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f");
    client.addRecvOnly(
        "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000");
    GObject* channel = nullptr;
    // The data channel adds an application media section to the offer; the returned channel
    // reference is not kept.
    g_signal_emit_by_name(client.webrtc(), "create-data-channel", "pel-control", nullptr, &channel);
    if (channel) g_object_unref(channel);
}

class SdpWebrtcbin : public ::testing::Test {
protected:
    // gst_init may be called again on later tests. Without the webrtcbin factory every test here
    // skips rather than fails.
    void SetUp() override {
        gst_init(nullptr, nullptr);
        GstElementFactory* factory = gst_element_factory_find("webrtcbin");
        if (!factory) GTEST_SKIP() << "webrtcbin is not installed";
        gst_object_unref(factory);
    }
};

}  // namespace

// Each captured offer is rewritten for every quality preset and must then take a fresh host
// through a full answer, back to the stable state.
TEST_F(SdpWebrtcbin, AcceptsRewrittenCapturedOffersAndAnswersThem) {
    for (const char* name : {"webrtcbin-offer.sdp", "chromium-offer.sdp"}) {
        const std::string captured = readSdp(name);
        ASSERT_FALSE(captured.empty()) << name;
        for (auto preset : pellory::kQualityPresets) {
            const std::string offer = enhanceSdpForRemoteDesktop(captured, preset);
            // The rewrite must change something, so that the test really exercises rewritten text.
            ASSERT_NE(offer, captured);
            Peer host;
            EXPECT_EQ(host.set("set-remote-description", GST_WEBRTC_SDP_TYPE_OFFER, offer), "")
                << name;
            const std::string answer = host.create("create-answer", "answer");
            ASSERT_FALSE(answer.empty()) << name;
            // The host's own answer is rewritten too before it is set, the same way an answer is
            // treated before it goes out.
            EXPECT_EQ(host.set("set-local-description", GST_WEBRTC_SDP_TYPE_ANSWER,
                               enhanceSdpForRemoteDesktop(answer, preset)),
                      "")
                << name;
            EXPECT_EQ(host.signalingState(), GST_WEBRTC_SIGNALING_STATE_STABLE);
        }
    }
}

// webrtcbin 1.22 cannot adopt an offer it did not create as its local
// description (it crashes), so captured answers cannot be replayed against
// their offers. They are checked by webrtcbin's SDP parser here, and a live
// Chromium answer is negotiated end to end below.
TEST_F(SdpWebrtcbin, CapturedAnswersStayParsableWithTheSameMedia) {
    for (const char* name :
         {"webrtcbin-answer-to-webrtcbin-offer.sdp", "chromium-answer-to-webrtcbin-offer.sdp",
          "webrtcbin-answer-to-chromium-offer.sdp"}) {
        const std::string captured = readSdp(name);
        ASSERT_FALSE(captured.empty()) << name;
        // Only the quality preset is checked; its video bandwidth line is expected to read
        // b=AS:15000.
        const std::string rewritten = enhanceSdpForRemoteDesktop(captured, QualityPreset::quality);
        GstSDPMessage* before = nullptr;
        GstSDPMessage* after = nullptr;
        ASSERT_EQ(gst_sdp_message_new_from_text(captured.c_str(), &before), GST_SDP_OK);
        ASSERT_EQ(gst_sdp_message_new_from_text(rewritten.c_str(), &after), GST_SDP_OK);
        // The rewrite may reorder or annotate a section but must keep the same media, in the same
        // order, with the same number of formats.
        ASSERT_EQ(gst_sdp_message_medias_len(after), gst_sdp_message_medias_len(before)) << name;
        for (guint i = 0; i < gst_sdp_message_medias_len(after); ++i) {
            const GstSDPMedia* m = gst_sdp_message_get_media(after, i);
            const GstSDPMedia* o = gst_sdp_message_get_media(before, i);
            EXPECT_STREQ(gst_sdp_media_get_media(m), gst_sdp_media_get_media(o));
            EXPECT_EQ(gst_sdp_media_formats_len(m), gst_sdp_media_formats_len(o));
            if (std::string(gst_sdp_media_get_media(m)) == "video") {
                // Exactly one bandwidth line means the rewrite replaced any earlier bandwidth line
                // rather than adding a second one.
                ASSERT_EQ(gst_sdp_media_bandwidths_len(m), 1u) << name;
                EXPECT_STREQ(gst_sdp_media_get_bandwidth(m, 0)->bwtype, "AS");
                EXPECT_EQ(gst_sdp_media_get_bandwidth(m, 0)->bandwidth, 15000u);
            }
        }
        gst_sdp_message_free(before);
        gst_sdp_message_free(after);
    }
}

TEST_F(SdpWebrtcbin, LiveChromiumAnswerIsAcceptedAfterRewriting) {
    // Only this fixed path is tried; on a machine without it the test skips.
    const QString chromium = QStringLiteral("/usr/bin/chromium");
    if (!QFile::exists(chromium)) GTEST_SKIP() << "chromium is not installed";
    Peer client;
    addClientTransceivers(client);
    const std::string offer =
        enhanceSdpForRemoteDesktop(client.create("create-offer", "offer"), QualityPreset::balanced);
    // The client must hold its own offer as its local description before Chromium's answer can be
    // applied.
    ASSERT_EQ(client.set("set-local-description", GST_WEBRTC_SDP_TYPE_OFFER, offer), "");

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile page(dir.filePath("answer.html"));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    // The page reports through the console: --dump-dom with a virtual time
    // budget races the browser's WebRTC threads on a loaded machine.
    page.write(QStringLiteral(
                   "<!doctype html><html><body><script>\n"
                   "(async () => {\n"
                   "  const pc = new RTCPeerConnection();\n"
                   "  await pc.setRemoteDescription({type: 'offer', sdp: atob('%1')});\n"
                   "  await pc.setLocalDescription(await pc.createAnswer());\n"
                   "  console.log('PELLORY-RESULT ' + btoa(pc.localDescription.sdp));\n"
                   "})().catch(e => console.log('PELLORY-RESULT ERR ' + e));\n"
                   "</script></body></html>\n")
                   .arg(QString::fromLatin1(QByteArray::fromStdString(offer).toBase64()))
                   .toUtf8());
    page.close();

    QProcess browser;
    browser.setProcessChannelMode(QProcess::SeparateChannels);
    // A fresh profile directory inside the temporary directory keeps this run apart from any other
    // Chromium profile.
    browser.start(chromium,
                  {"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync", "--no-first-run",
                   // Under a D-Bus session Chromium otherwise asks the keyring.
                   "--password-store=basic", "--use-mock-keychain", "--enable-logging=stderr",
                   "--log-level=0", "--user-data-dir=" + dir.filePath("profile"),
                   QUrl::fromLocalFile(page.fileName()).toString()});
    QByteArray log;
    QByteArray encoded;
    QElapsedTimer waited;
    waited.start();
    // Polls stderr in 500 ms steps for up to 60 s, and stops early once the result is found or the
    // browser exits.
    while (encoded.isEmpty() && waited.elapsed() < 60000 && browser.state() != QProcess::NotRunning) {
        browser.waitForReadyRead(500);
        log += browser.readAllStandardError();
        // 15 is the length of "PELLORY-RESULT ". The payload runs up to the next double quote,
        // which closes the console message in Chromium's log line.
        const qsizetype marker = log.indexOf("PELLORY-RESULT ");
        const qsizetype lineEnd = marker >= 0 ? log.indexOf('"', marker) : -1;
        // The check on lineEnd waits for the closing quote, so a log line still half written is
        // not cut short.
        if (lineEnd > marker) encoded = log.mid(marker + 15, lineEnd - marker - 15);
    }
    // Chromium is killed in every case, because a headless page with nothing left to do does not
    // end by itself.
    browser.kill();
    browser.waitForFinished(5000);
    ASSERT_FALSE(encoded.isEmpty()) << "no answer from chromium: " << log.right(600).toStdString();
    // The page's catch handler sends back "ERR " and the exception, which is never valid base64.
    ASSERT_FALSE(encoded.startsWith("ERR")) << encoded.toStdString();
    const std::string answer = QByteArray::fromBase64(encoded).toStdString();
    ASSERT_NE(answer.find("m=video "), std::string::npos) << answer;

    // The answer is rewritten on the way back, just as the offer was on the way out.
    EXPECT_EQ(client.set("set-remote-description", GST_WEBRTC_SDP_TYPE_ANSWER,
                         enhanceSdpForRemoteDesktop(answer, QualityPreset::balanced)),
              "");
    EXPECT_EQ(client.signalingState(), GST_WEBRTC_SIGNALING_STATE_STABLE);
}

TEST_F(SdpWebrtcbin, LivePairNegotiatesWithRewrittenDescriptionsOnBothSides) {
    Peer client;
    addClientTransceivers(client);

    const std::string offer =
        enhanceSdpForRemoteDesktop(client.create("create-offer", "offer"), QualityPreset::speed);
    // The speed preset's video bandwidth line must be present in the rewritten offer.
    ASSERT_NE(offer.find("b=AS:3500"), std::string::npos);
    // H.264 now leads VP8.
    EXPECT_NE(offer.find("m=video 9 UDP/TLS/RTP/SAVPF 102 96"), std::string::npos) << offer;
    ASSERT_EQ(client.set("set-local-description", GST_WEBRTC_SDP_TYPE_OFFER, offer), "");

    Peer host;
    // The offer is rewritten a second time, as a relay that rewrites on each hop would do, so the
    // rewrite must keep working on its own output.
    ASSERT_EQ(host.set("set-remote-description", GST_WEBRTC_SDP_TYPE_OFFER,
                       enhanceSdpForRemoteDesktop(offer, QualityPreset::speed)),
              "");
    const std::string answer =
        enhanceSdpForRemoteDesktop(host.create("create-answer", "answer"), QualityPreset::speed);
    ASSERT_EQ(host.set("set-local-description", GST_WEBRTC_SDP_TYPE_ANSWER, answer), "");
    EXPECT_EQ(client.set("set-remote-description", GST_WEBRTC_SDP_TYPE_ANSWER,
                         enhanceSdpForRemoteDesktop(answer, QualityPreset::speed)),
              "");
    // Both sides stable means each side accepted every rewritten description.
    EXPECT_EQ(client.signalingState(), GST_WEBRTC_SIGNALING_STATE_STABLE);
    EXPECT_EQ(host.signalingState(), GST_WEBRTC_SIGNALING_STATE_STABLE);
}
