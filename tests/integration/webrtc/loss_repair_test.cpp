#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRegularExpression>

#include <atomic>
#include <functional>

#include <gst/rtp/gstrtpbuffer.h>

#include "video_session.h"
#include "webrtc/gst/gst_internal.h"
#include "x_noise.h"

namespace pellory::test {
namespace {

using namespace pellory::webrtc;

// Decides, packet by packet, what the client's side of the path loses. Runs
// on the client's receiving thread, after decryption and before the jitter
// buffer: exactly where a packet lost on the network would be missing.
class ReceiveLoss {
public:
    using Rule = std::function<bool(int pt, bool marker)>;  // true: drop

    ReceiveLoss(const PeerConnectionPtr& client, Rule rule)
        : state_(std::make_shared<State>(std::move(rule))) {
        auto* pc = dynamic_cast<gst::GstPeerConnection*>(client.get());
        if (!pc) return;
        GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(pc->webrtcbin()), "rtpbin");
        if (!rtpbin) return;
        // With bundling every RTP packet enters through session 0.
        pad_ = gst_element_get_static_pad(rtpbin, "recv_rtp_sink_0");
        gst_object_unref(rtpbin);
        if (!pad_) return;
        probe_ = gst_pad_add_probe(
            pad_, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            onData, new std::shared_ptr<State>(state_),
            [](gpointer d) { delete static_cast<std::shared_ptr<State>*>(d); });
    }
    ~ReceiveLoss() {
        if (!pad_) return;
        gst_pad_remove_probe(pad_, probe_);
        gst_object_unref(pad_);
    }
    bool ok() const { return pad_ != nullptr; }
    int dropped() const { return state_->dropped; }

private:
    struct State {
        explicit State(Rule r) : rule(std::move(r)) {}
        Rule rule;
        std::atomic<int> dropped{0};
        bool drop(GstBuffer* buffer) {
            GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
            if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return false;
            const int pt = gst_rtp_buffer_get_payload_type(&rtp);
            const bool marker = gst_rtp_buffer_get_marker(&rtp);
            gst_rtp_buffer_unmap(&rtp);
            if (!rule(pt, marker)) return false;
            ++dropped;
            return true;
        }
    };

    static GstPadProbeReturn onData(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto& state = **static_cast<std::shared_ptr<State>*>(data);
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
            return state.drop(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_DROP
                                                               : GST_PAD_PROBE_OK;
        }
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        list = gst_buffer_list_make_writable(list);
        for (guint i = 0; i < gst_buffer_list_length(list);) {
            if (state.drop(gst_buffer_list_get(list, i))) {
                gst_buffer_list_remove(list, i, 1);
            } else {
                ++i;
            }
        }
        GST_PAD_PROBE_INFO_DATA(info) = list;
        return GST_PAD_PROBE_OK;
    }

    std::shared_ptr<State> state_;
    GstPad* pad_ = nullptr;
    gulong probe_ = 0;
};

// The payload type of retransmissions in a description, -1 without them.
int rtxPayloadType(const QString& sdp) {
    static const QRegularExpression rtx(QStringLiteral("a=rtpmap:(\\d+) rtx/90000"));
    const auto m = rtx.match(sdp);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// The client's video jitter buffer statistics (num-lost, rtx-success-count, ...).
GstStructure* jitterBufferStats(const PeerConnectionPtr& client) {
    auto* pc = dynamic_cast<gst::GstPeerConnection*>(client.get());
    GstStructure* stats = nullptr;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pc->webrtcbin()));
    GValue item = G_VALUE_INIT;
    while (!stats && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)),
                                 "rtpjitterbuffer") == 0)
            g_object_get(element, "stats", &stats, nullptr);
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return stats;
}

guint64 statsField(const GstStructure* s, const char* name) {
    guint64 v = 0;
    if (s) gst_structure_get_uint64(s, name, &v);
    return v;
}

double reportCount(const PeerConnectionPtr& peer, const char* type, const char* name) {
    const auto stats = runTask(peer->getStats());
    // The sessions here carry nothing but video.
    const auto* r = findReport(stats, QString::fromLatin1(type));
    return r ? r->values.value(QString::fromLatin1(name)).toDouble() : 0;
}

double outboundCount(const PeerConnectionPtr& host, const char* name) {
    return reportCount(host, "outbound-rtp", name);
}

class LossRepairTest : public VideoSessionTest {};

TEST_F(LossRepairTest, ALostPacketIsResentAndTheFrameDecodes) {
    XNoise noise(xvfb.name());
    ASSERT_TRUE(noise.ok());
    startHost(30);
    pair.negotiate();
    const int rtxPt = rtxPayloadType(pair.answerSdp);
    ASSERT_GT(rtxPt, 0) << "the answer offers no retransmission";
    ASSERT_TRUE(pair.waitConnected());
    // In its first second the RTP session may not yet send feedback early
    // (its RTCP schedule starts with a regular report), and a NACK then
    // leaves too late for the jitter buffer: the loss comes after that.
    ASSERT_TRUE(QTest::qWaitFor([&] { return renderer.framesRendered() >= 60; }, 20000));

    // One media packet, once: the 30th after this point.
    std::atomic<int> seen{0};
    ReceiveLoss loss(pair.client, [&](int pt, bool) { return pt != rtxPt && ++seen == 30; });
    ASSERT_TRUE(loss.ok());
    ASSERT_TRUE(QTest::qWaitFor([&] { return loss.dropped() == 1; }, 10000));
    const qint64 frames = renderer.framesRendered();
    // The retransmission arrives within a round trip plus the jitter buffer's
    // wait; on a loaded machine give it seconds.
    GstStructure* stats = nullptr;
    const bool repaired = QTest::qWaitFor(
        [&] {
            if (stats) gst_structure_free(stats);
            stats = jitterBufferStats(pair.client);
            return statsField(stats, "rtx-success-count") >= 1;
        },
        10000);
    EXPECT_TRUE(repaired) << "no retransmission filled the gap";
    EXPECT_EQ(statsField(stats, "num-lost"), 0u) << "the jitter buffer gave the packet up";
    if (stats) gst_structure_free(stats);
    EXPECT_GE(outboundCount(pair.host, "nackCount"), 1) << "the host saw no NACK";
    EXPECT_TRUE(QTest::qWaitFor([&] { return renderer.framesRendered() > frames + 10; }, 10000))
        << "the video stopped after the loss";
}

TEST_F(LossRepairTest, ALostKeyframeBringsANewKeyframe) {
    XNoise noise(xvfb.name());
    ASSERT_TRUE(noise.ok());
    // Every packet is lost until three frames have gone by, so the client
    // never sees the first keyframe, and no retransmission gets through (as
    // when the loss outlasts the sender's history): only a new keyframe
    // brings the picture.
    std::atomic<int> markers{0};
    std::atomic<bool> losing{true};
    startHost(30);
    pair.negotiate();
    const int rtxPt = rtxPayloadType(pair.answerSdp);
    ReceiveLoss loss(pair.client, [&](int pt, bool marker) {
        if (pt == rtxPt) return true;
        if (!losing) return false;
        if (marker && ++markers >= 3) losing = false;
        return true;
    });
    ASSERT_TRUE(loss.ok());
    ASSERT_TRUE(pair.waitConnected());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !losing; }, 20000)) << "no video arrived";
    EXPECT_TRUE(QTest::qWaitFor([&] { return renderer.framesRendered() >= 5; }, 10000))
        << "the picture never came back";
    // Counted where the request leaves: webrtcbin 1.22 does not count the
    // requests a sender receives.
    EXPECT_GE(reportCount(pair.client, "inbound-rtp", "pliCount") +
                  reportCount(pair.client, "inbound-rtp", "firCount"),
              1)
        << "the client asked for no keyframe";
}

}  // namespace
}  // namespace pellory::test
