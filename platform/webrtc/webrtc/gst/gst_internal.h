#pragma once

#include <QLoggingCategory>
#include <QMutex>
#include <QTimer>

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "congestion/bandwidth_controller.h"
#include "congestion/degradation.h"
#include "webrtc/capture_track.h"
#include "webrtc/gst/gst_handles.h"
#include "webrtc/gst/marshal.h"
#include "webrtc/gst/promise.h"
#include "webrtc/gst_peer_connection.h"
#include "webrtc/peer_connection.h"
#include "webrtc/sdp_reader.h"

Q_DECLARE_LOGGING_CATEGORY(lcWebRtc)

namespace pellory::webrtc::gst {

class GstPeerConnection;

// ---------------------------------------------------------------- data channel

class GstDataChannel : public DataChannel {
    Q_OBJECT
public:
    // Route of the native channel's events to the wrapper: posted through the
    // marshal, delivered to `wrapper` (owner's thread only) once it exists.
    struct Link {
        MarshalPtr marshal;
        GstDataChannel* wrapper = nullptr;
    };
    static std::shared_ptr<Link> makeLink(MarshalPtr marshal);
    // Any thread: connects the native channel's signals to `link`.
    static void connectNative(GstWebRTCDataChannel* channel, const std::shared_ptr<Link>& link);

    // Owner's thread: wraps `channel` (taking a reference).
    GstDataChannel(GstWebRTCDataChannel* channel, std::shared_ptr<Link> link,
                   DataChannelState initial);
    ~GstDataChannel() override;

    QString label() const override { return label_; }
    bool ordered() const override { return ordered_; }
    std::optional<int> maxRetransmits() const override { return maxRetransmits_; }
    DataChannelState readyState() const override { return state_; }
    std::uint64_t bufferedAmount() const override;
    std::uint64_t bufferedAmountLowThreshold() const override;
    void setBufferedAmountLowThreshold(std::uint64_t bytes) override;
    void send(const QString& text) override;
    void send(const QByteArray& data) override;
    void sendText(const QByteArray& utf8) override;
    void close() override;

    // Owner's thread: the underlying channel reported a state.
    void onNativeState(DataChannelState state);
    void detachNative();

private:
    void sendChecked(const QByteArray& bytes, bool binary);
    GstWebRTCDataChannel* channel_;
    std::shared_ptr<Link> link_;
    QString label_;
    bool ordered_ = true;
    std::optional<int> maxRetransmits_;
    DataChannelState state_;
};

// ---------------------------------------------------------------- remote track

// Time buffers spend passing an element of the receive path (the jitter
// buffer, the decoder): stamped as a buffer enters and matched by its key
// (RTP sequence number, timestamp) as it leaves. Streaming threads.
class TransitTiming {
public:
    explicit TransitTiming(std::size_t maxInside) : maxInside_(maxInside) {}
    void entered(guint64 key);
    void left(guint64 key);
    struct Totals {
        qint64 count = 0;
        double seconds = 0;
    };
    Totals totals() const;

private:
    const std::size_t maxInside_;
    mutable QMutex mutex_;
    // Entry times (steady µs) of buffers still inside, oldest first.
    std::deque<std::pair<guint64, qint64>> inside_;
    Totals totals_;
};

// The jitter buffers' transit times by the SSRC of their stream.
class JitterBufferTimings {
public:
    // Times the packets through a jitter buffer rtpbin made for `ssrc`.
    void watch(GstElement* jitterBuffer, guint ssrc);
    std::optional<TransitTiming::Totals> totals(guint ssrc) const;

private:
    mutable QMutex mutex_;
    std::map<guint, std::shared_ptr<TransitTiming>> bySsrc_;
};

// A received track. Video is decoded in the peer connection's pipeline and
// handed out as frames; audio is received and dropped (desktop audio travels
// on a data channel).
class GstRemoteTrack : public MediaStreamTrack {
    Q_OBJECT
public:
    GstRemoteTrack(MediaKind kind, QString id);
    QString id() const override { return id_; }
    MediaKind kind() const override { return kind_; }
    QString label() const override { return id_; }
    bool enabled() const override { return enabled_; }
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    ReadyState readyState() const override { return state_; }
    void stop() override;

    // Decoder statistics, maintained by the frame path (owner's thread).
    struct DecodeStats {
        qint64 framesDecoded = 0;
        QSize frameSize;
        double framesPerSecond = 0;
        // Frames out of the decoder and their time in it; none until timed.
        std::optional<TransitTiming::Totals> decoding;
    };
    DecodeStats decodeStats() const;
    void onDecodedFrame(const QVideoFrame& frame);
    std::atomic<int> framesInFlight{0};
    void setDecodeTiming(std::shared_ptr<TransitTiming> timing) { timing_ = std::move(timing); }

private:
    QString id_;
    MediaKind kind_;
    bool enabled_ = true;
    ReadyState state_ = ReadyState::Live;
    DecodeStats stats_;
    std::vector<qint64> window_;  // µs stamps of the last second
    std::shared_ptr<TransitTiming> timing_;
};

// ---------------------------------------------------------------- sender

struct FrameRateLimit;
struct StartGate;
struct KeyframePolicy;
struct Pacing;
class RateControl;

class GstRtpSender : public RtpSender {
    Q_OBJECT
public:
    GstRtpSender(GstPeerConnection& pc, TrackPtr track);
    ~GstRtpSender() override;

    TrackPtr track() const override { return track_; }
    QCoro::Task<> replaceTrack(TrackPtr track) override;
    RtpSendParameters getParameters() const override { return parameters_; }
    QCoro::Task<> setParameters(RtpSendParameters parameters) override;

    MediaKind kind() const { return kind_; }
    bool built() const { return encodeBin_ != nullptr; }
    int mline() const { return mline_; }
    int payloadType() const { return payloadType_; }
    // Builds capture → encoder → payloader and links it to webrtcbin's
    // sink pad for `mline`, sending `payload`.
    // With `transportCcId`, packets carry the transport-wide sequence number
    // under that extension id.
    void build(GstElement* pipeline, GstElement* webrtc, int mline, const SdpPayload& payload,
               std::optional<int> transportCcId = std::nullopt);
    void teardown();
    // Where the rate control holds the encoder, when the receiver sends
    // transport feedback; nullopt without it.
    struct RateState {
        int targetKbps = 0;
        bool networkLimited = false;
    };
    std::optional<RateState> rateState() const;
    // Owner's thread: whether `element` belongs to the current capture source.
    bool capturesWith(GstObject* element) const;
    // Owner's thread: the capture source failed; the track ends.
    void captureFailed(const QString& reason);

private:
    void attachSource();
    void detachSource();
    void applyParameters();
    // Sets the encoder's rate and the pacing rate that goes with it, or,
    // under rate control, the bounds the controller keeps to.
    void setEncoderRate(int kbps);
    BitrateBounds bitrateBounds() const;
    // Every 100 ms under rate control: ticks the controller and degrades the
    // picture (size or frame rate) while the estimate stays below its need.
    void onRateTick();
    // Asks the capture for a fresh frame even if the screen did not change.
    void requestFrame();
    // The connection's transport is up: frames may flow.
    void setTransportReady();
    // Lets encoded frames through from the next keyframe on, once the
    // transport is up and the chain is built.
    void openStartGate();

    GstPeerConnection& pc_;
    TrackPtr track_;
    MediaKind kind_;
    RtpSendParameters parameters_;
    int mline_ = -1;
    int payloadType_ = -1;
    bool h264_ = true;
    GstElement* pipeline_ = nullptr;
    GstElement* source_ = nullptr;     // current capture source (owned by the pipeline)
    GstElement* encodeBin_ = nullptr;  // convert, scale, rate, encoder, payloader
    GstElement* valve_ = nullptr;
    GstElement* scaleCaps_ = nullptr;
    std::shared_ptr<FrameRateLimit> rateLimit_;
    std::shared_ptr<StartGate> startGate_;
    std::shared_ptr<KeyframePolicy> keyframes_;
    std::shared_ptr<Pacing> pacing_;
    std::shared_ptr<RateControl> rateControl_;
    QTimer rateTimer_;
    DegradationController degradationControl_{DegradationPolicy::Balanced};
    VideoDegradation degradation_;
    GstElement* encoder_ = nullptr;
    GstPad* webrtcPad_ = nullptr;
    QMetaObject::Connection endedConnection_;
    bool transportReady_ = false;
};

// ---------------------------------------------------------------- peer connection

class GstPeerConnection : public PeerConnection {
    Q_OBJECT
public:
    GstPeerConnection(const Configuration& configuration, const GstPeerConnectionOptions& options);
    ~GstPeerConnection() override;

    void addTransceiver(MediaKind kind, TransceiverDirection direction) override;
    DataChannelPtr createDataChannel(const QString& label, DataChannelInit init) override;
    QCoro::Task<SessionDescription> createOffer(OfferOptions options = {}) override;
    QCoro::Task<SessionDescription> createAnswer() override;
    QCoro::Task<> setLocalDescription(SessionDescription description) override;
    QCoro::Task<> setRemoteDescription(SessionDescription description) override;
    QCoro::Task<> addIceCandidate(IceCandidate candidate) override;
    std::vector<SenderPtr> getSenders() const override;
    SenderPtr addTrack(TrackPtr track, StreamPtr stream) override;
    QCoro::Task<StatsReports> getStats() override;
    void close() override;

    PeerConnectionState connectionState() const override { return state_; }
    IceConnectionState iceConnectionState() const override { return iceState_; }
    std::optional<SessionDescription> localDescription() const override { return local_; }
    std::optional<SessionDescription> remoteDescription() const override { return remote_; }

    const MarshalPtr& marshal() const { return marshal_; }
    GstElement* webrtcbin() const { return webrtc_; }
    // Round-trip time measured by the layer, reported in candidate-pair stats.
    void setMeasuredRtt(std::optional<double> seconds) { rttSeconds_ = seconds; }

    // GLib signal user data: the marshal (alive as long as the handler) and
    // the connection, which is only touched in posted calls on the owner's
    // thread, where they run only while the connection lives.
    struct Hook {
        MarshalPtr marshal;
        GstPeerConnection* pc;
    };
    // Carries decoded frames of one received track to the owner's thread.
    struct FrameRoute {
        MarshalPtr marshal;
        std::shared_ptr<GstRemoteTrack> track;  // owner's thread only
        std::atomic<int> inFlight{0};
        std::shared_ptr<TransitTiming> timing;  // the decoder's, video only
    };

private:
    static void buildReceiveBranch(Hook* hook, GstElement* webrtc, GstPad* pad);
    void completeStats(StatsReports& reports, double now);
    static void onIceCandidateThunk(GstElement*, guint mline, gchar* candidate, gpointer self);
    static void onStateNotifyThunk(GObject*, GParamSpec*, gpointer self);
    static void onPadAddedThunk(GstElement*, GstPad* pad, gpointer self);
    static void onDataChannelThunk(GstElement*, GstWebRTCDataChannel* channel, gpointer self);
    static GstBusSyncReply onBusMessageThunk(GstBus*, GstMessage* message, gpointer self);
    // Owner's thread: an element of the pipeline reported an error.
    void onElementError(GstObject* source, const QString& reason);

    QCoro::Task<SessionDescription> createDescription(bool offer, OfferOptions options);
    QCoro::Task<> setDescription(bool local, SessionDescription description);
    void buildPendingSenders(const std::vector<SdpMedia>& offered);
    void onPadAdded(GstPad* pad);  // streaming thread
    void announceRemoteTrack(std::shared_ptr<GstRemoteTrack> track, int mline);
    void throwIfClosed() const;
    void releasePipeline();

    MarshalPtr marshal_;
    PromiseAwaiter::Pending pending_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    std::vector<std::shared_ptr<GstDataChannel>> channels_;
    std::vector<std::shared_ptr<GstRtpSender>> senders_;
    std::vector<StreamPtr> senderStreams_;
    std::vector<std::shared_ptr<GstRemoteTrack>> remoteTracks_;
    std::optional<SessionDescription> local_;
    std::optional<SessionDescription> remote_;
    PeerConnectionState state_ = PeerConnectionState::New;
    IceConnectionState iceState_ = IceConnectionState::New;
    bool closed_ = false;
    bool broken_ = false;  // an element error failed the connection for good
    int remoteTrackCount_ = 0;
    std::optional<double> rttSeconds_;
    std::shared_ptr<JitterBufferTimings> jitterTimings_ = std::make_shared<JitterBufferTimings>();
    std::map<QString, StreamPtr> remoteStreams_;
};

}  // namespace pellory::webrtc::gst
