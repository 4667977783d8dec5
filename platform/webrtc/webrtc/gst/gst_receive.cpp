/*
 * Builds a receiving branch for each new webrtcbin source pad and carries decoded video to the
 * owner's thread. H264 or VP8 video gets a chain of queue, depayloader, parser, decoder,
 * converter, I420 filter and appsink; any other media goes to a fakesink. The appsink callback
 * converts samples to QVideoFrame and posts them through a FrameRoute, whose track is bound later
 * on the owner's thread when the GstRemoteTrack is created and announced with its streams.
 * TransitTiming pairs the times keyed buffers enter and leave an element to total decoder delay,
 * and JitterBufferTimings keeps one such record per SSRC for jitter buffers.
 */
#include <gst/app/gstappsink.h>

#include <chrono>

#include "webrtc/gst/gst_internal.h"
#include "webrtc/gst/gst_video_frame.h"

namespace pellory::webrtc::gst {

namespace {

using RoutePtr = std::shared_ptr<GstPeerConnection::FrameRoute>;

// At most this many decoded frames wait for the owner's thread; newer frames
// replace nothing and older ones are dropped, so a busy UI never builds up
// delay.
constexpr int kMaxFramesInFlight = 2;

GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
    // This runs on the streaming thread; the shared_ptr is copied so the route stays alive inside
    // the posted task.
    auto route = *static_cast<RoutePtr*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    // With two frames already waiting for the owner's thread, the sample just pulled is released
    // without conversion.
    if (route->inFlight.load() >= kMaxFramesInFlight) {
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
    QVideoFrame frame = toQtFrame(sample);
    gst_sample_unref(sample);
    if (!frame.isValid()) return GST_FLOW_OK;
    // The count rises before posting, so the next sample's check sees it at once. The task lowers
    // it when the owner's thread runs it, even if no track is bound yet.
    ++route->inFlight;
    route->marshal->post([route, frame] {
        --route->inFlight;
        // track is set only by the task buildReceiveBranch posts, so frames decoded before that
        // task runs are counted down and discarded.
        if (route->track) route->track->onDecodedFrame(frame);
    });
    return GST_FLOW_OK;
}

// steady_clock cannot jump with wall-clock changes, so entry and exit stamps always subtract to a
// real duration.
qint64 steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Buffers a decoder may hold at once before the oldest stamps are dropped as
// frames it will not put out.
constexpr std::size_t kMaxFramesInDecoder = 64;
// Packets a jitter buffer may hold at once (a large keyframe, a wait for a
// lost packet) before the oldest stamps are dropped.
constexpr std::size_t kMaxPacketsInJitterBuffer = 1024;

using TimingPtr = std::shared_ptr<TransitTiming>;

// The key of a buffer passing the decoder: its timestamp.
std::optional<guint64> frameKey(GstBuffer* buffer) {
    // A buffer without a PTS could not be matched when it leaves, so it is not timed.
    if (!GST_BUFFER_PTS_IS_VALID(buffer)) return std::nullopt;
    return GST_BUFFER_PTS(buffer);
}

// The key of a packet passing the jitter buffer: its RTP sequence number.
std::optional<guint64> packetKey(GstBuffer* buffer) {
    guint8 header[4];
    // The top two bits of byte 0 are the RTP version; bytes 2 and 3 hold the big-endian sequence
    // number, so 0x12 0x34 gives 4660.
    if (gst_buffer_extract(buffer, 0, header, sizeof header) != sizeof header) return std::nullopt;
    if ((header[0] >> 6) != 2) return std::nullopt;  // not RTP version 2
    return guint64(header[2]) << 8 | header[3];
}

// One probe body serves both pads: Key picks what identifies a buffer, and Entering chooses
// entered or left. Both are template arguments, so each instantiation is a plain
// GstPadProbeCallback.
template <std::optional<guint64> (*Key)(GstBuffer*), bool Entering>
GstPadProbeReturn onTransit(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& timing = *static_cast<TimingPtr*>(data);
    const auto note = [&](GstBuffer* buffer) {
        const auto key = Key(buffer);
        if (!key) return;
        if (Entering)
            timing->entered(*key);
        else
            timing->left(*key);
    };
    // The probe is registered for both buffers and buffer lists; a list has each of its buffers
    // noted separately.
    if (auto* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        (info->type & GST_PAD_PROBE_TYPE_BUFFER) && buffer) {
        note(buffer);
    } else if (auto* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
               (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) && list) {
        for (guint i = 0; i < gst_buffer_list_length(list); ++i) note(gst_buffer_list_get(list, i));
    }
    // The probe only observes, so data passes on unchanged.
    return GST_PAD_PROBE_OK;
}

// Times every buffer through `element`; the probes keep `timing` alive.
template <std::optional<guint64> (*Key)(GstBuffer*)>
void timeTransit(GstElement* element, const TimingPtr& timing) {
    // Each pad gets its own heap copy of the shared_ptr, deleted by the destroy notify, so timing
    // lives while either probe exists; a missing pad is skipped.
    const auto probe = [&](const char* pad, GstPadProbeCallback callback) {
        GstPad* p = gst_element_get_static_pad(element, pad);
        if (!p) return;
        gst_pad_add_probe(
            p, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            callback, new TimingPtr(timing), [](gpointer d) { delete static_cast<TimingPtr*>(d); });
        // gst_element_get_static_pad returned a new reference, which the probe does not need.
        gst_object_unref(p);
    };
    probe("sink", onTransit<Key, true>);
    probe("src", onTransit<Key, false>);
}

void setIfPresent(GstElement* element, const char* property, const GValue& value) {
    // Elements differ in which properties they expose; looking the name up first avoids GLib's
    // warning for an unknown property.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), property))
        g_object_set_property(G_OBJECT(element), property, &value);
}

void setIfPresent(GstElement* element, const char* property, gboolean on) {
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_TYPE_BOOLEAN);
    g_value_set_boolean(&value, on);
    setIfPresent(element, property, value);
    g_value_unset(&value);
}

// A packet the jitter buffer gave up on (retransmission came too late or
// not at all) leaves a picture the decoder can only guess at. The depayloader
// then asks the sender for a keyframe (a picture loss indication) and passes
// nothing until it arrives; the decoder drops what it flags as corrupt and
// asks for a keyframe itself when it cannot decode, at most every 250 ms.
// The viewer keeps showing the last good picture meanwhile.
void neverShowDamage(GstElement* depay, GstElement* decoder) {
    setIfPresent(depay, "request-keyframe", TRUE);
    setIfPresent(depay, "wait-for-keyframe", TRUE);
    setIfPresent(decoder, "output-corrupt", FALSE);
    setIfPresent(decoder, "discard-corrupted-frames", TRUE);
    setIfPresent(decoder, "automatic-request-sync-points", TRUE);
    GValue interval = G_VALUE_INIT;
    g_value_init(&interval, G_TYPE_UINT64);
    // GST_MSECOND is in nanoseconds, so this is 250 ms in the decoder's unit.
    g_value_set_uint64(&interval, 250 * GST_MSECOND);
    setIfPresent(decoder, "min-force-key-unit-interval", interval);
    g_value_unset(&interval);
}

GstElement* addChain(GstBin* bin, std::initializer_list<GstElement*> chain) {
    GstElement* previous = nullptr;
    for (auto* e : chain) {
        // Each element is linked to the one before it as it is added. The first element is
        // returned as the branch's entry point.
        gst_bin_add(bin, e);
        if (previous) gst_element_link(previous, e);
        previous = e;
    }
    // States are synced only after the whole chain is linked, so the new elements catch up with an
    // already running pipeline.
    for (auto* e : chain) gst_element_sync_state_with_parent(e);
    return *chain.begin();
}

}  // namespace

void GstPeerConnection::buildReceiveBranch(Hook* hook, GstElement* webrtc, GstPad* pad) {
    CapsPtr caps(gst_pad_get_current_caps(pad));
    // Current caps exist only once data has flowed; otherwise the pad is asked what it can
    // produce.
    if (!caps) caps.reset(gst_pad_query_caps(pad, nullptr));
    if (!caps || gst_caps_is_empty(caps.get())) return;
    const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
    const QString media = QString::fromUtf8(gst_structure_get_string(s, "media"));
    const QString encoding =
        QString::fromUtf8(gst_structure_get_string(s, "encoding-name")).toUpper();
    // mline stays 0 when the pad reports no transceiver.
    guint mline = 0;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(pad, "transceiver", &transceiver, nullptr);
    if (transceiver) {
        g_object_get(transceiver, "mlineindex", &mline, nullptr);
        // g_object_get handed back a reference to the transceiver, released here.
        gst_object_unref(transceiver);
    }
    // The branch goes into the same bin that holds webrtcbin.
    GstBin* bin = GST_BIN(GST_ELEMENT_PARENT(webrtc));
    auto route = std::make_shared<FrameRoute>();
    route->marshal = hook->marshal;
    const bool video = media == QStringLiteral("video");
    GstElement* first = nullptr;
    try {
        if (video && (encoding == QStringLiteral("H264") || encoding == QStringLiteral("VP8"))) {
            const bool h264 = encoding == QStringLiteral("H264");
            GstElement* queue = makeElement("queue");
            GstElement* depay = makeElement(h264 ? "rtph264depay" : "rtpvp8depay");
            // VP8 has no parser here; identity keeps both chains the same shape.
            GstElement* parse = h264 ? makeElement("h264parse") : makeElement("identity");
            GstElement* decoder = makeElement(h264 ? "avdec_h264" : "vp8dec");
            // Decoder transit is keyed by PTS, with at most 64 stamps outstanding.
            route->timing = std::make_shared<TransitTiming>(kMaxFramesInDecoder);
            timeTransit<frameKey>(decoder, route->timing);
            if (h264) {
                // Slice threads only: frame threading holds a frame back.
                gst_util_set_object_arg(G_OBJECT(decoder), "thread-type", "slice");
            }
            neverShowDamage(depay, decoder);
            GstElement* convert = makeElement("videoconvert");
            GstElement* filter = makeElement("capsfilter");
            CapsPtr i420(gst_caps_from_string("video/x-raw,format=I420"));
            g_object_set(filter, "caps", i420.get(), nullptr);
            GstElement* sink = makeElement("appsink");
            // No clock sync and no preroll; at most two samples wait in the sink, and the oldest
            // is dropped when it is full.
            g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 2u, "drop", TRUE,
                         nullptr);
            GstAppSinkCallbacks callbacks{};
            callbacks.new_sample = onSample;
            // The callbacks own their own RoutePtr copy, deleted when the appsink drops its
            // callbacks.
            gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new RoutePtr(route),
                                       [](gpointer p) { delete static_cast<RoutePtr*>(p); });
            // Zero for all three limits makes the queue unbounded, so the webrtcbin pad never
            // blocks on it.
            g_object_set(queue, "max-size-buffers", 0u, "max-size-time", guint64(0),
                         "max-size-bytes", 0u, nullptr);
            first = addChain(bin, {queue, depay, parse, decoder, convert, filter, sink});
        } else {
            GstElement* queue = makeElement("queue");
            GstElement* sink = makeElement("fakesink");
            g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
            // Unsupported media is still linked and drained, so the webrtcbin pad has somewhere to
            // push.
            first = addChain(bin, {queue, sink});
        }
    } catch (const std::exception& e) {
        // A failure while building the chain leaves the pad unlinked and creates no track.
        qCWarning(lcWebRtc) << "cannot receive" << media << encoding << ":" << e.what();
        return;
    }
    GstPad* sinkPad = gst_element_get_static_pad(first, "sink");
    if (gst_pad_link(pad, sinkPad) != GST_PAD_LINK_OK)
        qCWarning(lcWebRtc) << "receive branch did not link";
    gst_object_unref(sinkPad);

    GstPeerConnection* pc = hook->pc;
    const MediaKind kind = video ? MediaKind::Video : MediaKind::Audio;
    // Track creation and the track signal run on the owner's thread. closed_ is checked there
    // because the connection may have closed after the task was posted.
    hook->marshal->post([pc, route, kind, mline] {
        if (pc->closed_) return;
        auto track = std::make_shared<GstRemoteTrack>(
            kind, QStringLiteral("remote-%1-%2").arg(toString(kind)).arg(++pc->remoteTrackCount_));
        route->track = track;
        if (route->timing) track->setDecodeTiming(route->timing);
        pc->remoteTracks_.push_back(track);
        TrackEvent event{track, {}};
        if (pc->remote_) {
            const auto media = parseSdpMedia(pc->remote_->sdp);
            // Stream ids come from the remote SDP's media section at the transceiver's mline; an
            // index past the end yields a track with no streams.
            if (mline < media.size()) {
                for (const auto& id : media[mline].streamIds) {
                    auto& stream = pc->remoteStreams_[id];
                    // A stream is created on its first mention and shared by later tracks that
                    // name the same id.
                    if (!stream) stream = std::make_shared<MediaStream>(id);
                    stream->addTrack(track);
                    event.streams.push_back(stream);
                }
            }
        }
        emit pc->track(event);
    });
}

// ---------------------------------------------------------------- remote track

GstRemoteTrack::GstRemoteTrack(MediaKind kind, QString id) : id_(std::move(id)), kind_(kind) {}

void GstRemoteTrack::stop() {
    // Stopping twice emits ended only once.
    if (state_ == ReadyState::Ended) return;
    state_ = ReadyState::Ended;
    emit ended();
}

GstRemoteTrack::DecodeStats GstRemoteTrack::decodeStats() const {
    DecodeStats out = stats_;
    // Decoding totals are read live from the timing object shared with the decoder probes.
    if (timing_) out.decoding = timing_->totals();
    return out;
}

void GstRemoteTrack::onDecodedFrame(const QVideoFrame& frame) {
    if (state_ == ReadyState::Ended) return;
    ++stats_.framesDecoded;
    stats_.frameSize = frame.size();
    const qint64 t = frame.startTime();
    if (t >= 0) {
        // A timestamp earlier than the newest one empties the window, so the rate restarts from
        // this frame.
        if (!window_.empty() && t < window_.back()) window_.clear();
        window_.push_back(t);
        // Only the last second is kept: after stamps of 0, 0.5, 1.0 and 1.2 s, the 0 is dropped
        // (1.2 s > 1 s), leaving 3 frames over 0.7 s, or 2/0.7 ≈ 2.86 fps.
        while (window_.size() > 1 && t - window_.front() > 1'000'000)
            window_.erase(window_.begin());
        const double span = window_.size() > 1 ? double(window_.back() - window_.front()) / 1e6 : 0;
        stats_.framesPerSecond = span > 0 ? double(window_.size() - 1) / span : 0;
    }
    // A disabled track still updates its stats but emits no frames.
    if (enabled_) emit this->frame(frame);
}

// ---------------------------------------------------------------- transit timing

void TransitTiming::entered(guint64 key) {
    QMutexLocker lock(&mutex_);
    // Entries past the cap are dropped oldest first, so stamps that never leave cannot grow the
    // list without bound.
    inside_.emplace_back(key, steadyMicros());
    while (inside_.size() > maxInside_) inside_.pop_front();
}

void TransitTiming::left(guint64 key) {
    // The time is taken before locking, so waiting on the mutex is not counted as transit.
    const qint64 now = steadyMicros();
    QMutexLocker lock(&mutex_);
    // The search runs oldest first, and the first entry with a matching key is the one timed.
    for (auto it = inside_.begin(); it != inside_.end(); ++it) {
        if (it->first != key) continue;
        totals_.seconds += double(now - it->second) / 1e6;
        ++totals_.count;
        // Older entries never came out (dropped, merged, duplicates).
        inside_.erase(inside_.begin(), it + 1);
        // A key that was never entered or was already evicted is ignored.
        return;
    }
}

TransitTiming::Totals TransitTiming::totals() const {
    QMutexLocker lock(&mutex_);
    return totals_;
}

void JitterBufferTimings::watch(GstElement* jitterBuffer, guint ssrc) {
    // Watching the same SSRC again replaces its entry; the earlier probes keep their own timing
    // alive.
    auto timing = std::make_shared<TransitTiming>(kMaxPacketsInJitterBuffer);
    timeTransit<packetKey>(jitterBuffer, timing);
    QMutexLocker lock(&mutex_);
    bySsrc_[ssrc] = std::move(timing);
}

std::optional<TransitTiming::Totals> JitterBufferTimings::totals(guint ssrc) const {
    QMutexLocker lock(&mutex_);
    const auto it = bySsrc_.find(ssrc);
    // An SSRC that was never watched has no totals.
    if (it == bySsrc_.end()) return std::nullopt;
    return it->second->totals();
}

}  // namespace pellory::webrtc::gst
