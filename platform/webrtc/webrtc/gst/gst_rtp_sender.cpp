#include <algorithm>
#include <cmath>

#include <gst/video/video-event.h>

#include <gst/rtp/gstrtphdrext.h>

#include "webrtc/frame_request.h"
#include "webrtc/gst/gst_internal.h"
#include "webrtc/gst/gst_rate_control.h"
#include "webrtc/packet_pacer.h"

namespace pellory::webrtc::gst {

// Passes at most one frame per interval. Unlike videorate it never holds a
// frame back waiting for the next one: the capture sends frames only when
// the screen changes, and the last change must not wait for another.
struct FrameRateLimit {
    std::atomic<gint64> intervalNs{0};
    GstClockTime next = GST_CLOCK_TIME_NONE;  // streaming thread only

    bool admit(GstClockTime pts) {
        const gint64 interval = intervalNs.load();
        if (interval <= 0 || !GST_CLOCK_TIME_IS_VALID(pts)) return true;
        // A quarter frame of slack absorbs capture jitter without letting
        // the rate drift above the limit: the schedule advances by whole
        // intervals while frames keep coming.
        const GstClockTime slack = GstClockTime(interval / 4);
        if (GST_CLOCK_TIME_IS_VALID(next) && pts + slack < next) return false;
        if (!GST_CLOCK_TIME_IS_VALID(next) || pts > next + GstClockTime(interval)) {
            next = pts + GstClockTime(interval);
        } else {
            next += GstClockTime(interval);
        }
        return true;
    }
};

// Holds encoded frames back until the connection's transport is up, so that
// the viewer starts with a fresh keyframe rather than with the backlog that
// would pile up in front of webrtcbin while it waits for DTLS. Only buffers
// are held back: caps still flow, which webrtcbin needs to describe the
// stream (its SSRC) before the first frame passes.
struct StartGate {
    enum State { Closed, WaitingForKeyframe, Open };
    std::atomic<int> state{Closed};

    bool admit(GstBuffer* buffer) {
        const int now = state.load();
        if (now == Open) return true;
        if (now == Closed || GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT))
            return false;
        int expected = WaitingForKeyframe;
        state.compare_exchange_strong(expected, Open);
        return true;
    }
};

// Keyframes are expensive on a slow path: a receiver that lost a packet on a
// lossy link may ask for one every few milliseconds. While a requested
// keyframe has not left the encoder, further requests are answered by it and
// dropped; once it left, the next request is a new loss and is admitted.
// Besides those, a keyframe goes out at the latest every kKeyframeIntervalUs
// of time (not of frames: a still screen passes a frame a second, and a
// frame count would make a late joiner or a lost request wait a minute).
struct KeyframePolicy {
    // A request the encoder never answered (its frame was dropped before
    // it) does not block the next one for longer than this.
    static constexpr gint64 kRequestTimeoutUs = 1'000'000;
    static constexpr gint64 kKeyframeIntervalUs = 5'000'000;
    std::atomic<gint64> lastRequestUs{0};
    std::atomic<bool> requestPending{false};
    std::atomic<gint64> lastKeyframeUs{0};
    std::atomic<bool> periodicAsked{false};

    bool admitRequest() {
        const gint64 now = g_get_monotonic_time();
        if (requestPending && now - lastRequestUs < kRequestTimeoutUs) return false;
        lastRequestUs = now;
        requestPending = true;
        return true;
    }
    void sawKeyframe() {
        lastKeyframeUs = g_get_monotonic_time();
        requestPending = false;
        periodicAsked = false;
    }
    bool periodicDue() {
        const gint64 last = lastKeyframeUs.load();
        if (last == 0 || g_get_monotonic_time() - last < kKeyframeIntervalUs) return false;
        bool expected = false;
        return periodicAsked.compare_exchange_strong(expected, true);
    }
};

// Paces RTP packets onto the wire at a multiple of the encoder's rate (see
// PacketPacer). Runs on the thread of the queue behind the payloader, so the
// encoder keeps working while a keyframe drains.
struct Pacing {
    // Headroom over the encoder's rate: frames vary in size around the mean,
    // and a frame should leave well within one frame interval.
    static constexpr double kFactor = 2.5;
    std::atomic<gint64> rateBps{0};
    std::atomic<gint64> lastSentUs{0};
    PacketPacer pacer;  // streaming thread only

    // Waits until a packet of `bytes` may leave; false when the pad flushes.
    bool wait(GstPad* pad, gsize bytes) {
        pacer.setRate(rateBps.load());
        gint64 waitUs = pacer.schedule(g_get_monotonic_time(), gint64(bytes));
        while (waitUs > 0) {
            if (GST_PAD_IS_FLUSHING(pad)) return false;
            const gint64 step = std::min<gint64>(waitUs, 10'000);
            g_usleep(gulong(step));
            waitUs -= step;
        }
        lastSentUs = g_get_monotonic_time();
        return true;
    }
};

namespace {

constexpr int kDefaultBitrateKbps = 4000;

void setRate(GstElement* encoder, bool h264, Pacing& pacing, int kbps) {
    if (h264) {
        g_object_set(encoder, "bitrate", guint(kbps), nullptr);
    } else {
        g_object_set(encoder, "target-bitrate", kbps * 1000, nullptr);
    }
    pacing.rateBps = gint64(double(kbps) * 1000 * Pacing::kFactor);
}
// How much video the encoder may put into one burst, in milliseconds at its
// rate: x264's default of 600 ms made keyframes of 200-300 kB at 720p, which
// a slow path turns into a second of delay for everything behind them.
constexpr guint kEncoderBufferMs = 200;

GstElement* add(GstBin* bin, GstElement* e) {
    gst_bin_add(bin, e);
    return e;
}

// Rewrites the profile-level-id of the payloader's output caps, and keeps
// downstream's stricter caps from refusing the payloader's own label.
void relabelProfile(GstElement* payloader, const QString& profile) {
    GstPad* pad = gst_element_get_static_pad(payloader, "src");
    auto* text = new QByteArray(profile.toUtf8());
    gst_pad_add_probe(
        pad,
        GstPadProbeType(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM),
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            const auto* profileText = static_cast<QByteArray*>(data);
            if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
                GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
                if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
                GstCaps* caps = nullptr;
                gst_event_parse_caps(event, &caps);
                GstCaps* relabelled = gst_caps_copy(caps);
                gst_caps_set_simple(relabelled, "profile-level-id", G_TYPE_STRING,
                                    profileText->constData(), nullptr);
                // webrtcbin compares the profile name too; the offer's one
                // follows from its profile-level-id.
                for (guint i = 0; i < gst_caps_get_size(relabelled); ++i) {
                    gst_structure_remove_field(gst_caps_get_structure(relabelled, i), "profile");
                }
                gst_event_unref(event);
                GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(relabelled);
                gst_caps_unref(relabelled);
                return GST_PAD_PROBE_OK;
            }
            GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
            if (GST_QUERY_TYPE(query) == GST_QUERY_ACCEPT_CAPS) {
                gst_query_set_accept_caps_result(query, TRUE);
                return GST_PAD_PROBE_HANDLED;
            }
            if (GST_QUERY_TYPE(query) == GST_QUERY_CAPS) {
                GstCaps* filter = nullptr;
                gst_query_parse_caps(query, &filter);
                GstCaps* any = gst_caps_from_string("application/x-rtp");
                if (filter) {
                    GstCaps* both = gst_caps_intersect(any, filter);
                    gst_caps_unref(any);
                    any = both;
                }
                gst_query_set_caps_result(query, any);
                gst_caps_unref(any);
                return GST_PAD_PROBE_HANDLED;
            }
            return GST_PAD_PROBE_OK;
        },
        text, [](gpointer data) { delete static_cast<QByteArray*>(data); });
    gst_object_unref(pad);
}

// A dropped frame may have been the last change on a screen that now stands
// still, and the capture would send nothing more: ask it for another frame,
// which comes at the next capture tick and passes once the interval is over.
void limitFrameRate(GstPad* pad, const std::shared_ptr<FrameRateLimit>& limit) {
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad* pad, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            auto& limit = **static_cast<std::shared_ptr<FrameRateLimit>*>(data);
            if (limit.admit(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info))))
                return GST_PAD_PROBE_OK;
            gst_pad_push_event(pad, newFrameRequestEvent());
            return GST_PAD_PROBE_DROP;
        },
        new std::shared_ptr<FrameRateLimit>(limit),
        [](gpointer data) { delete static_cast<std::shared_ptr<FrameRateLimit>*>(data); });
}

void gateEncodedFrames(GstPad* pad, const std::shared_ptr<StartGate>& gate) {
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            auto& gate = **static_cast<std::shared_ptr<StartGate>*>(data);
            return gate.admit(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_OK
                                                               : GST_PAD_PROBE_DROP;
        },
        new std::shared_ptr<StartGate>(gate),
        [](gpointer data) { delete static_cast<std::shared_ptr<StartGate>*>(data); });
}

// A receiver's keyframe request stops at the encoder, which makes the next
// frame a keyframe; the capture may be waiting for a change on screen, so
// ask it for a frame too. Requests closer together than the policy allows
// are dropped, and the encoder's output tells the policy when a keyframe
// left. The encoder's input is where the periodic keyframe is asked for.
// The other pad `name` of the element `pad` belongs to (a new reference), or
// null once the pad has left its element.
GstPad* siblingOf(GstPad* pad, const char* name) {
    GstElement* element = gst_pad_get_parent_element(pad);
    if (!element) return nullptr;
    GstPad* other = gst_element_get_static_pad(element, name);
    gst_object_unref(element);
    return other;
}

void manageKeyframes(GstElement* encoder, const std::shared_ptr<KeyframePolicy>& policy) {
    // The probes hold the policy only: a probe that held a reference to a
    // pad of the same element would keep both pads alive for ever.
    using PolicyPtr = std::shared_ptr<KeyframePolicy>;
    const auto release = [](gpointer data) { delete static_cast<PolicyPtr*>(data); };
    GstPad* src = gst_element_get_static_pad(encoder, "src");
    GstPad* sink = gst_element_get_static_pad(encoder, "sink");
    gst_pad_add_probe(
        src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad* pad, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            if (!gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info)))
                return GST_PAD_PROBE_OK;
            if (!(*static_cast<PolicyPtr*>(data))->admitRequest()) return GST_PAD_PROBE_DROP;
            if (GstPad* in = siblingOf(pad, "sink")) {
                gst_pad_push_event(in, newFrameRequestEvent());
                gst_object_unref(in);
            }
            return GST_PAD_PROBE_OK;
        },
        new PolicyPtr(policy), release);
    gst_pad_add_probe(
        src, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            if (!GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info),
                                        GST_BUFFER_FLAG_DELTA_UNIT))
                (*static_cast<PolicyPtr*>(data))->sawKeyframe();
            return GST_PAD_PROBE_OK;
        },
        new PolicyPtr(policy), release);
    gst_pad_add_probe(
        sink, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad* pad, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
            auto& policy = **static_cast<PolicyPtr*>(data);
            if (!policy.periodicDue()) return GST_PAD_PROBE_OK;
            // Already spaced in time: the request throttle lets it pass.
            policy.requestPending = false;
            if (GstPad* out = siblingOf(pad, "src")) {
                gst_pad_send_event(
                    out, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
                gst_object_unref(out);
            }
            return GST_PAD_PROBE_OK;
        },
        new PolicyPtr(policy), release);
    gst_object_unref(src);
    gst_object_unref(sink);
}

GstPadProbeReturn paceBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto& pacing = **static_cast<std::shared_ptr<Pacing>*>(data);
    if (auto* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        (info->type & GST_PAD_PROBE_TYPE_BUFFER) && buffer) {
        return pacing.wait(pad, gst_buffer_get_size(buffer)) ? GST_PAD_PROBE_OK
                                                             : GST_PAD_PROBE_DROP;
    }
    auto* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    if (!(info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) || !list) return GST_PAD_PROBE_OK;
    // A frame's packets arrive as one list and leave together once the
    // pacer allows its size: pushing them one by one from inside this probe
    // re-entered the pad and showed a double free under AddressSanitizer.
    return pacing.wait(pad, gst_buffer_list_calculate_size(list)) ? GST_PAD_PROBE_OK
                                                                  : GST_PAD_PROBE_DROP;
}

void pacePackets(GstPad* pad, const std::shared_ptr<Pacing>& pacing) {
    gst_pad_add_probe(pad,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      paceBuffer, new std::shared_ptr<Pacing>(pacing),
                      [](gpointer data) { delete static_cast<std::shared_ptr<Pacing>*>(data); });
}

// Gives every packet the transport-wide sequence number extension under the
// negotiated id: the receiver then reports each packet's arrival time.
void addTransportWideSequence(GstElement* payloader, int id) {
    GstElement* ext = gst_element_factory_make("rtphdrexttwcc", nullptr);
    if (!ext) {
        qCWarning(lcWebRtc) << "rtphdrexttwcc missing: no transport feedback";
        return;
    }
    gst_rtp_header_extension_set_id(GST_RTP_HEADER_EXTENSION(ext), guint(id));
    g_signal_emit_by_name(payloader, "add-extension", ext);
    gst_object_unref(ext);
}

}  // namespace

GstRtpSender::GstRtpSender(GstPeerConnection& pc, TrackPtr track)
    : pc_(pc), track_(std::move(track)), kind_(track_->kind()) {
    rateTimer_.setInterval(100);
    connect(&rateTimer_, &QTimer::timeout, this, [this] { onRateTick(); });
    parameters_.encodings.push_back(RtpEncodingParameters{});
    endedConnection_ = connect(track_.get(), &MediaStreamTrack::ended, this, [this] {
        if (track_ && track_->readyState() == MediaStreamTrack::ReadyState::Ended) detachSource();
    });
    // Until the transport is up webrtcbin holds the stream back and the
    // queue behind the payloader would fill with up to a second of frames.
    connect(&pc_, &PeerConnection::connectionStateChanged, this, [this](PeerConnectionState state) {
        if (state == PeerConnectionState::Connected) setTransportReady();
    });
    connect(
        &pc_, &PeerConnection::iceConnectionStateChanged, this, [this](IceConnectionState state) {
            if (state == IceConnectionState::Connected || state == IceConnectionState::Completed)
                setTransportReady();
        });
    transportReady_ = pc_.connectionState() == PeerConnectionState::Connected;
}

void GstRtpSender::setTransportReady() {
    if (transportReady_) return;
    transportReady_ = true;
    openStartGate();
}

void GstRtpSender::openStartGate() {
    if (!encoder_ || !transportReady_) return;
    int expected = StartGate::Closed;
    if (!startGate_->state.compare_exchange_strong(expected, StartGate::WaitingForKeyframe)) return;
    // The encoder's next frame becomes a keyframe, and the capture is asked
    // for a frame so that it comes even on a still screen.
    GstPad* src = gst_element_get_static_pad(encoder_, "src");
    gst_pad_send_event(src,
                       gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(src);
    requestFrame();
}

GstRtpSender::~GstRtpSender() { teardown(); }

void GstRtpSender::teardown() {
    // The source stops with the whole pipeline: stopping it alone could wait
    // forever on a streaming thread that webrtcbin holds back before the
    // connection is up.
    QObject::disconnect(endedConnection_);
    rateTimer_.stop();
    // Its copy in the feedback probe goes with the pipeline's pads.
    rateControl_.reset();
    if (webrtcPad_) {
        gst_object_unref(webrtcPad_);
        webrtcPad_ = nullptr;
    }
    source_ = nullptr;
    encodeBin_ = nullptr;
    encoder_ = nullptr;
    pipeline_ = nullptr;
}

void GstRtpSender::build(GstElement* pipeline, GstElement* webrtc, int mline,
                         const SdpPayload& payload, std::optional<int> transportCcId) {
    pipeline_ = pipeline;
    payloadType_ = payload.pt;
    h264_ = payload.encodingName.compare(QStringLiteral("H264"), Qt::CaseInsensitive) == 0;
    auto* bin = GST_BIN(gst_bin_new(nullptr));
    GstElement* inQueue = add(bin, makeElement("queue"));
    g_object_set(inQueue, "leaky", 2 /* downstream */, "max-size-buffers", 1u, "max-size-bytes", 0u,
                 "max-size-time", guint64(0), nullptr);
    valve_ = add(bin, makeElement("valve"));
    GstElement* convert = add(bin, makeElement("videoconvert"));
    GstElement* scale = add(bin, makeElement("videoscale"));
    scaleCaps_ = add(bin, makeElement("capsfilter"));
    // Conversion and encoding run on their own threads so that 60 fps keeps up.
    GstElement* encQueue = add(bin, makeElement("queue"));
    g_object_set(encQueue, "leaky", 2, "max-size-buffers", 1u, "max-size-bytes", 0u,
                 "max-size-time", guint64(0), nullptr);
    GstElement* payloader = nullptr;
    GstElement* encCaps = add(bin, makeElement("capsfilter"));
    if (h264_) {
        encoder_ = add(bin, makeElement("x264enc"));
        gst_util_set_object_arg(G_OBJECT(encoder_), "tune", "zerolatency");
        gst_util_set_object_arg(G_OBJECT(encoder_), "speed-preset", "ultrafast");
        // Keyframes come on request and by time (KeyframePolicy), never by
        // frame count.
        g_object_set(encoder_, "key-int-max", guint(1u << 30), "bitrate",
                     guint(kDefaultBitrateKbps), "vbv-buf-capacity", kEncoderBufferMs, nullptr);
        CapsPtr caps(gst_caps_from_string("video/x-h264,profile=constrained-baseline"));
        g_object_set(encCaps, "caps", caps.get(), nullptr);
        payloader = add(bin, makeElement("rtph264pay"));
        gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
        g_object_set(payloader, "config-interval", -1, nullptr);
    } else {
        encoder_ = add(bin, makeElement("vp8enc"));
        g_object_set(encoder_, "deadline", gint64(1), "cpu-used", -6, "keyframe-max-dist", 1 << 30,
                     "lag-in-frames", 0, "target-bitrate", kDefaultBitrateKbps * 1000,
                     "buffer-size", gint(kEncoderBufferMs), "buffer-initial-size",
                     gint(kEncoderBufferMs / 2), "buffer-optimal-size", gint(kEncoderBufferMs / 2),
                     nullptr);
        gst_util_set_object_arg(G_OBJECT(encoder_), "keyframe-mode", "disabled");
        gst_util_set_object_arg(G_OBJECT(encoder_), "end-usage", "cbr");
        CapsPtr caps(gst_caps_from_string("video/x-vp8"));
        g_object_set(encCaps, "caps", caps.get(), nullptr);
        payloader = add(bin, makeElement("rtpvp8pay"));
    }
    g_object_set(payloader, "pt", guint(payload.pt), nullptr);
    if (transportCcId) addTransportWideSequence(payloader, *transportCcId);
    // x264 labels its constrained-baseline stream 42c0xx, while the answer
    // must carry the offer's profile-level-id (which the stream satisfies).
    const QString profile = payload.parameter(QStringLiteral("profile-level-id"));
    if (h264_ && !profile.isEmpty()) relabelProfile(payloader, profile);
    GstElement* outQueue = add(bin, makeElement("queue"));
    if (!gst_element_link_many(inQueue, valve_, convert, scale, scaleCaps_, encQueue, encoder_,
                               encCaps, payloader, outQueue, nullptr)) {
        gst_object_unref(bin);
        throw WebRtcError(QStringLiteral("OperationError"),
                          QStringLiteral("video send chain did not link"));
    }
    rateLimit_ = std::make_shared<FrameRateLimit>();
    GstPad* limited = gst_element_get_static_pad(encQueue, "sink");
    limitFrameRate(limited, rateLimit_);
    gst_object_unref(limited);
    keyframes_ = std::make_shared<KeyframePolicy>();
    manageKeyframes(encoder_, keyframes_);
    pacing_ = std::make_shared<Pacing>();
    GstPad* paced = gst_element_get_static_pad(outQueue, "src");
    pacePackets(paced, pacing_);
    if (transportCcId) {
        // The receiver reports every packet: the rate follows the path. The
        // callback holds its own references, so it stays valid while the
        // session's RTCP thread runs after this sender is gone.
        auto* encoder = GST_ELEMENT(gst_object_ref(encoder_));
        std::shared_ptr<GstElement> held(encoder, [](GstElement* e) { gst_object_unref(e); });
        const bool h264 = h264_;
        rateControl_ = std::make_shared<RateControl>(
            bitrateBounds(),
            [held, h264, pacing = pacing_](int kbps) { setRate(held.get(), h264, *pacing, kbps); });
        RateControl::watchFeedback(paced, rateControl_);
        rateTimer_.start();
    }
    gst_object_unref(paced);
    startGate_ = std::make_shared<StartGate>();
    GstPad* encoded = gst_element_get_static_pad(payloader, "sink");
    gateEncodedFrames(encoded, startGate_);
    gst_object_unref(encoded);
    GstPad* in = gst_element_get_static_pad(inQueue, "sink");
    gst_element_add_pad(GST_ELEMENT(bin), gst_ghost_pad_new("sink", in));
    gst_object_unref(in);
    GstPad* out = gst_element_get_static_pad(outQueue, "src");
    gst_element_add_pad(GST_ELEMENT(bin), gst_ghost_pad_new("src", out));
    gst_object_unref(out);
    encodeBin_ = GST_ELEMENT(bin);
    gst_bin_add(GST_BIN(pipeline), encodeBin_);

    // Caps of the payload the answer promises: webrtcbin keeps the section
    // sendonly only when they match an offered payload type exactly.
    QString capsText =
        QStringLiteral("application/x-rtp,media=video,clock-rate=90000,encoding-name=%1,payload=%2")
            .arg(h264_ ? QStringLiteral("H264") : QStringLiteral("VP8"))
            .arg(payload.pt);
    if (h264_) {
        for (const char* key :
             {"packetization-mode", "profile-level-id", "level-asymmetry-allowed"}) {
            const QString value = payload.parameter(QString::fromLatin1(key));
            if (!value.isEmpty())
                capsText += QStringLiteral(",%1=(string)%2").arg(QString::fromLatin1(key), value);
        }
    }
    if (transportCcId)
        capsText += QStringLiteral(",extmap-%1=(string)%2")
                        .arg(*transportCcId)
                        .arg(QString::fromLatin1(kTransportWideCcUri));
    CapsPtr rtpCaps(gst_caps_from_string(capsText.toUtf8().constData()));
    GstPadTemplate* templ =
        gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc), "sink_%u");
    const QByteArray padName = QStringLiteral("sink_%1").arg(mline).toUtf8();
    webrtcPad_ = gst_element_request_pad(webrtc, templ, mline >= 0 ? padName.constData() : nullptr,
                                         rtpCaps.get());
    if (!webrtcPad_)
        throw WebRtcError(QStringLiteral("OperationError"),
                          QStringLiteral("webrtcbin gave no sink pad"));
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(webrtcPad_, "transceiver", &transceiver, nullptr);
    if (transceiver) {
        // do-nack: lost packets are resent from a history of 500 when the
        // receiver asks (RTX), instead of waiting for the next keyframe.
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                     "codec-preferences", rtpCaps.get(), "do-nack", TRUE, nullptr);
        guint index = 0;
        g_object_get(transceiver, "mlineindex", &index, nullptr);
        if (mline < 0) mline = int(index);
        gst_object_unref(transceiver);
    }
    mline_ = mline;
    GstPad* binSrc = gst_element_get_static_pad(encodeBin_, "src");
    gst_pad_link(binSrc, webrtcPad_);
    gst_object_unref(binSrc);
    applyParameters();
    gst_element_sync_state_with_parent(encodeBin_);
    attachSource();
    openStartGate();
}

void GstRtpSender::setEncoderRate(int kbps) {
    if (!encoder_) return;
    if (rateControl_) {
        rateControl_->setBounds(bitrateBounds());
        return;
    }
    setRate(encoder_, h264_, *pacing_, kbps);
}

void GstRtpSender::onRateTick() {
    if (!rateControl_ || !encodeBin_) return;
    rateControl_->tick(pacing_->lastSentUs.load() / 1000);
    const auto state = rateControl_->state();
    const auto& e = parameters_.encodings.front();
    auto capture = std::dynamic_pointer_cast<CaptureTrack>(track_);
    const double maxFps = e.maxFramerate.value_or(capture ? capture->frameRate() : 30.0);
    const auto policy = [&] {
        switch (parameters_.degradationPreference.value_or(DegradationPreference::Balanced)) {
            case DegradationPreference::MaintainFramerate:
                return DegradationPolicy::MaintainFramerate;
            case DegradationPreference::MaintainResolution:
                return DegradationPolicy::MaintainResolution;
            case DegradationPreference::Balanced:
                break;
        }
        return DegradationPolicy::Balanced;
    }();
    degradationControl_.setPolicy(policy);
    // The preset's maximum is what its full size and rate are tuned for. A
    // rate still climbing from its start is no reason to give anything up:
    // only a path that pushed the rate down is.
    const int maxKbps = bitrateBounds().maxKbps;
    const int carried = state.networkLimited ? state.targetKbps : maxKbps;
    const int levelBefore = degradationControl_.level();
    const VideoDegradation next =
        degradationControl_.update(g_get_monotonic_time() / 1000, carried, maxKbps, maxFps);
    // Before the first feedback the estimate is a guess: change nothing yet.
    if (!state.hadFeedback || next == degradation_) return;
    if (degradationControl_.level() != levelBefore)
        qCInfo(lcWebRtc) << "video at 1 /" << next.scaleDown << "size and" << next.fps << "fps for"
                         << state.targetKbps << "kbit/s";
    degradation_ = next;
    applyParameters();
}

BitrateBounds GstRtpSender::bitrateBounds() const {
    const auto& e = parameters_.encodings.front();
    BitrateBounds b;
    b.maxKbps = std::clamp(e.maxBitrate ? *e.maxBitrate / 1000 : kDefaultBitrateKbps, 50, 100000);
    b.minKbps = std::clamp(e.minBitrate ? *e.minBitrate / 1000 : b.maxKbps / 10, 50, b.maxKbps);
    b.startKbps =
        std::clamp(e.startBitrate ? *e.startBitrate / 1000 : b.maxKbps / 2, b.minKbps, b.maxKbps);
    return b;
}

std::optional<GstRtpSender::RateState> GstRtpSender::rateState() const {
    if (!rateControl_) return std::nullopt;
    const auto s = rateControl_->state();
    return RateState{s.targetKbps, s.networkLimited};
}

bool GstRtpSender::capturesWith(GstObject* element) const {
    if (!source_ || !element) return false;
    return element == GST_OBJECT(source_) ||
           gst_object_has_as_ancestor(element, GST_OBJECT(source_));
}

void GstRtpSender::captureFailed(const QString& reason) {
    qCWarning(lcWebRtc) << "capture failed:" << reason;
    // The track ends (its "ended" detaches the source): a capture that broke
    // once does not come back by itself, and the engine sees an ended track.
    if (track_) {
        track_->stop();
    } else {
        detachSource();
    }
}

void GstRtpSender::attachSource() {
    if (!encodeBin_ || source_) return;
    auto capture = std::dynamic_pointer_cast<CaptureTrack>(track_);
    if (!capture || capture->readyState() == MediaStreamTrack::ReadyState::Ended) return;
    source_ = capture->createSource();
    gst_bin_add(GST_BIN(pipeline_), source_);
    if (!gst_element_link(source_, encodeBin_))
        qCWarning(lcWebRtc) << "capture source did not link";
    gst_element_sync_state_with_parent(source_);
}

void GstRtpSender::detachSource() {
    if (!source_ || !pipeline_) return;
    GstElement* old = source_;
    source_ = nullptr;
    gst_element_set_state(old, GST_STATE_NULL);
    gst_element_unlink(old, encodeBin_);
    gst_bin_remove(GST_BIN(pipeline_), old);
}

QCoro::Task<> GstRtpSender::replaceTrack(TrackPtr track) {
    if (track && track->kind() != kind_) {
        throw WebRtcError(QStringLiteral("TypeError"),
                          QStringLiteral("track kind does not match the sender"));
    }
    if (track && !std::dynamic_pointer_cast<CaptureTrack>(track)) {
        throw WebRtcError(QStringLiteral("NotSupportedError"),
                          QStringLiteral("only captured tracks can be sent"));
    }
    QObject::disconnect(endedConnection_);
    detachSource();
    track_ = std::move(track);
    if (track_) {
        endedConnection_ = connect(track_.get(), &MediaStreamTrack::ended, this, [this] {
            if (track_ && track_->readyState() == MediaStreamTrack::ReadyState::Ended)
                detachSource();
        });
    }
    applyParameters();
    attachSource();
    co_return;
}

void GstRtpSender::requestFrame() {
    if (!encoder_) return;
    GstPad* sink = gst_element_get_static_pad(encoder_, "sink");
    gst_pad_push_event(sink, newFrameRequestEvent());
    gst_object_unref(sink);
}

QCoro::Task<> GstRtpSender::setParameters(RtpSendParameters parameters) {
    if (parameters.encodings.size() > 1) {
        throw WebRtcError(QStringLiteral("InvalidModificationError"),
                          QStringLiteral("only one encoding is supported"));
    }
    if (parameters.encodings.empty()) parameters.encodings.push_back(RtpEncodingParameters{});
    const auto& e = parameters.encodings.front();
    if (e.scaleResolutionDownBy && *e.scaleResolutionDownBy < 1.0) {
        throw WebRtcError(QStringLiteral("RangeError"),
                          QStringLiteral("scaleResolutionDownBy below 1"));
    }
    if (e.maxFramerate && *e.maxFramerate <= 0) {
        throw WebRtcError(QStringLiteral("RangeError"),
                          QStringLiteral("maxFramerate must be positive"));
    }
    if ((e.maxBitrate && *e.maxBitrate <= 0) || (e.minBitrate && *e.minBitrate < 0)) {
        throw WebRtcError(QStringLiteral("RangeError"), QStringLiteral("bitrate out of range"));
    }
    parameters_ = std::move(parameters);
    applyParameters();
    co_return;
}

void GstRtpSender::applyParameters() {
    if (!encodeBin_) return;
    const auto& e = parameters_.encodings.front();
    g_object_set(valve_, "drop", !e.active, nullptr);

    int kbps = kDefaultBitrateKbps;
    if (e.maxBitrate) kbps = *e.maxBitrate / 1000;
    if (e.minBitrate) kbps = std::max(kbps, *e.minBitrate / 1000);
    kbps = std::clamp(kbps, 50, 100000);
    setEncoderRate(kbps);

    auto capture = std::dynamic_pointer_cast<CaptureTrack>(track_);
    // What the network cannot carry at full size and rate, the degradation
    // gives up on top of what the parameters ask for.
    const double scale = e.scaleResolutionDownBy.value_or(1.0) * degradation_.scaleDown;
    QString caps = QStringLiteral("video/x-raw,format=I420,pixel-aspect-ratio=1/1");
    if (capture) {
        const QSize size = capture->captureSize();
        const int w = std::max(2, int(std::lround(size.width() / scale)) & ~1);
        const int h = std::max(2, int(std::lround(size.height() / scale)) & ~1);
        caps += QStringLiteral(",width=%1,height=%2").arg(w).arg(h);
    }
    CapsPtr scaleCaps(gst_caps_from_string(caps.toUtf8().constData()));
    g_object_set(scaleCaps_, "caps", scaleCaps.get(), nullptr);

    double fps = std::max(0.01, e.maxFramerate.value_or(capture ? capture->frameRate() : 30.0));
    if (degradation_.fps > 0) fps = std::min(fps, degradation_.fps);
    rateLimit_->intervalNs = gint64(double(GST_SECOND) / fps);
    // What the encoder makes of the picture changed: a still screen must
    // show it too.
    requestFrame();
}

}  // namespace pellory::webrtc::gst
