// libnice pulls in GIO, whose structs have members named like Qt's keywords:
// it comes before any Qt header.
#include <nice/agent.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <gst/sdp/sdp.h>
#include <sys/socket.h>

#include "webrtc/gst/gst_internal.h"
#include "webrtc/gst/promise.h"
#include "webrtc/ice_servers.h"

Q_LOGGING_CATEGORY(lcWebRtc, "pellory.webrtc")

namespace pellory::webrtc {

using namespace gst;

GstPeerConnectionFactory::GstPeerConnectionFactory(GstPeerConnectionOptions options)
    : options_(std::move(options)) {}

QCoro::Task<PeerConnectionPtr> GstPeerConnectionFactory::createPeerConnection(
    Configuration configuration) {
    co_return std::make_shared<GstPeerConnection>(configuration, options_);
}

namespace gst {
namespace {

constexpr int kCloseLingerMs = 150;

PeerConnectionState fromGst(GstWebRTCPeerConnectionState s) {
    switch (s) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
            return PeerConnectionState::New;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
            return PeerConnectionState::Connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
            return PeerConnectionState::Connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
            return PeerConnectionState::Disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            return PeerConnectionState::Failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
            return PeerConnectionState::Closed;
    }
    return PeerConnectionState::New;
}

IceConnectionState fromGst(GstWebRTCICEConnectionState s) {
    switch (s) {
        case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
            return IceConnectionState::New;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
            return IceConnectionState::Checking;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
            return IceConnectionState::Connected;
        case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
            return IceConnectionState::Completed;
        case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
            return IceConnectionState::Failed;
        case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
            return IceConnectionState::Disconnected;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
            return IceConnectionState::Closed;
    }
    return IceConnectionState::New;
}

DataChannelState fromGst(GstWebRTCDataChannelState s) {
    switch (s) {
        case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING:
            return DataChannelState::Connecting;
        case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
            return DataChannelState::Open;
        case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
            return DataChannelState::Closing;
        case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
            return DataChannelState::Closed;
        default:
            return DataChannelState::Connecting;
    }
}

using Hook = GstPeerConnection::Hook;
void releaseHook(gpointer data, GClosure*) { delete static_cast<Hook*>(data); }

[[noreturn]] void throwReplyError(const GstStructure* reply, const QString& what) {
    GError* error = nullptr;
    if (reply && gst_structure_has_field(reply, "error")) {
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    }
    QString text = what;
    if (error) {
        text += QStringLiteral(": ") + QString::fromUtf8(error->message);
        g_error_free(error);
    }
    throw WebRtcError(QStringLiteral("OperationError"), text);
}

bool replyHasError(const GstStructure* reply) {
    return reply && gst_structure_has_field(reply, "error");
}

// W3C stats member name from webrtcbin's: "bytes-received" → "bytesReceived".
QString camelCase(const char* name) {
    QString out;
    bool upper = false;
    for (const char* p = name; *p; ++p) {
        if (*p == '-' || *p == '_') {
            upper = true;
            continue;
        }
        out += upper ? QChar::fromLatin1(*p).toUpper() : QChar::fromLatin1(*p);
        upper = false;
    }
    return out;
}

QVariant toVariant(const GValue* v) {
    const GType t = G_VALUE_TYPE(v);
    if (t == G_TYPE_STRING) return QString::fromUtf8(g_value_get_string(v));
    if (t == G_TYPE_INT) return g_value_get_int(v);
    if (t == G_TYPE_UINT) return g_value_get_uint(v);
    if (t == G_TYPE_INT64) return qint64(g_value_get_int64(v));
    if (t == G_TYPE_UINT64) return quint64(g_value_get_uint64(v));
    if (t == G_TYPE_DOUBLE) return g_value_get_double(v);
    if (t == G_TYPE_FLOAT) return double(g_value_get_float(v));
    if (t == G_TYPE_BOOLEAN) return bool(g_value_get_boolean(v));
    if (G_TYPE_IS_ENUM(t)) {
        GEnumClass* klass = G_ENUM_CLASS(g_type_class_ref(t));
        GEnumValue* ev = g_enum_get_value(klass, g_value_get_enum(v));
        QVariant out =
            ev ? QVariant(QString::fromUtf8(ev->value_nick)) : QVariant(g_value_get_enum(v));
        g_type_class_unref(klass);
        return out;
    }
    return {};
}

// Holds a closed connection's pipeline a moment, so that its transport
// carries the channels' stream resets, then stops it; at once when the
// application quits first, since a pipeline left playing keeps its threads
// and sockets to the end of the process.
class PipelineLinger : public QObject {
public:
    PipelineLinger(GstElement* pipeline, int ms)
        : QObject(QCoreApplication::instance()), pipeline_(pipeline) {
        QTimer::singleShot(ms, this, [this] { stop(); });
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
                [this] { stop(); });
    }
    ~PipelineLinger() override { release(); }

private:
    void stop() {
        release();
        deleteLater();
    }
    void release() {
        if (!pipeline_) return;
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(std::exchange(pipeline_, nullptr));
    }
    GstElement* pipeline_;
};

// Once its connection ends a channel emits nothing more, so its listeners go.
// A listener may hold the channel itself (a slot that captured the channel's
// pointer): left connected, the channel would own itself and outlive the
// session with its native channel, its routes and the connection's marshal.
void dropListeners(DataChannel& channel) {
    QObject::disconnect(&channel, nullptr, nullptr, nullptr);
}

void lingerThenStop(GstElement* pipeline, int ms) {
    if (!QCoreApplication::instance()) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        return;
    }
    new PipelineLinger(pipeline, ms);
}

// A keyframe at the highest preset's rate reaches the receiver as a burst of
// a few hundred kilobytes, more than the kernel's default socket buffer
// (about 200 kB) holds whenever the receiving thread is a moment late: the
// rest is dropped before anything could ask for it again. Beyond the
// system's limit (net.core.rmem_max) only a privileged process can go.
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

void enlargeReceiveBuffers(GstElement* webrtc) {
    GObject* iceAgent = nullptr;
    g_object_get(webrtc, "ice-agent", &iceAgent, nullptr);
    if (!iceAgent) return;
    NiceAgent* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(iceAgent), "agent"))
        g_object_get(iceAgent, "agent", &agent, nullptr);
    g_object_unref(iceAgent);
    if (!agent) return;
    // With bundling one stream carries everything; its id is small.
    for (guint stream = 1; stream <= 8; ++stream) {
        GSocket* socket = nice_agent_get_selected_socket(agent, stream, NICE_COMPONENT_TYPE_RTP);
        if (!socket) continue;
        const int fd = g_socket_get_fd(socket);
        int size = kReceiveBufferBytes;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        socklen_t length = sizeof size;
        if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0)
            qCDebug(lcWebRtc) << "receive buffer of stream" << stream << ":" << size << "bytes";
        g_object_unref(socket);
    }
    g_object_unref(agent);
}

// Loss repair within a few tens of milliseconds needs two things the RTP
// session does not do by default (and rate control a third, below). Feedback (NACK, keyframe
// requests) goes out at once rather than at the next RTCP slot, which RFC 4585's rules for a group
// put up to a few hundred milliseconds away (a peer connection is two parties, but the
// retransmission and feedback streams count as members). And a new source is believed from its
// first packet: the stream of retransmissions is a new source, and with the default probation its
// first packet waited for a second one, seconds later.
void tuneRtpSession(GstElement* rtpbin, guint sessionId, guint, gpointer) {
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", sessionId, &session);
    if (!session) return;
    g_object_set(session, "probation", 0u, "rtcp-immediate-feedback-threshold", 16u, nullptr);
    // Early feedback may go out only once per regular report interval, and
    // transport feedback takes that slot every time: with the default
    // interval (about 0.4 s at these rates, its minimum 5 s) a NACK waited
    // for the next regular report, long after its packet was given up.
    // Reports every 50 ms cost ~15 kbit/s and free the slot in time.
    g_object_set(session, "rtcp-min-interval", guint64(50 * GST_MSECOND), "rtcp-rr-bandwidth",
                 100'000, "rtcp-rs-bandwidth", 100'000, nullptr);
    // Transport feedback every 50 ms, as browsers send it, rather than on
    // each frame's last packet: a packet that is no frame's last one (a
    // retransmission, a frame cut short by loss) would otherwise wait for
    // the next frame, a second away on a still screen, and its sender would
    // take the silence for a dead path.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(session), "twcc-feedback-interval"))
        g_object_set(session, "twcc-feedback-interval", guint64(50 * GST_MSECOND), nullptr);
    g_object_unref(session);
}

}  // namespace

// ---------------------------------------------------------------- construction

GstPeerConnection::GstPeerConnection(const Configuration& configuration,
                                     const GstPeerConnectionOptions& options)
    : marshal_(std::make_shared<Marshal>(this)) {
    ensureGstInitialized();
    static std::atomic<int> counter{0};
    const QByteArray name = QStringLiteral("%1-pc%2").arg(options.name).arg(++counter).toUtf8();
    pipeline_ = gst_pipeline_new(name.constData());
    webrtc_ = makeElement("webrtcbin", "webrtc");
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
                 guint(options.jitterBufferMs), nullptr);

    const auto ice = toWebrtcbinIceServers(configuration.iceServers);
    if (ice.stunServer)
        g_object_set(webrtc_, "stun-server", ice.stunServer->toUtf8().constData(), nullptr);
    for (const auto& turn : ice.turnServers) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc_, "add-turn-server", turn.toUtf8().constData(), &ok);
        if (!ok) qCWarning(lcWebRtc) << "TURN server not accepted:" << redactIceUrl(turn);
    }
    for (const auto& skipped : ice.skipped) qCInfo(lcWebRtc) << "ICE server not used:" << skipped;

    // No UPnP port mappings: they reach outside the machine without asking.
    GObject* iceAgent = nullptr;
    g_object_get(webrtc_, "ice-agent", &iceAgent, nullptr);
    if (iceAgent) {
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(iceAgent), "agent")) {
            GObject* nice = nullptr;
            g_object_get(iceAgent, "agent", &nice, nullptr);
            if (nice) {
                g_object_set(nice, "upnp", FALSE, nullptr);
                g_object_unref(nice);
            }
        }
        g_object_unref(iceAgent);
    }

    auto connect = [this](const char* signal, GCallback cb) {
        g_signal_connect_data(webrtc_, signal, cb, new Hook{marshal_, this}, releaseHook,
                              GConnectFlags(0));
    };
    connect("on-ice-candidate", G_CALLBACK(onIceCandidateThunk));
    connect("notify::connection-state", G_CALLBACK(onStateNotifyThunk));
    connect("notify::ice-connection-state", G_CALLBACK(onStateNotifyThunk));
    connect("pad-added", G_CALLBACK(onPadAddedThunk));
    connect("on-data-channel", G_CALLBACK(onDataChannelThunk));

    // webrtcbin reports no jitter-buffer delay: time the packets through
    // each jitter buffer its rtpbin makes.
    if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
        g_signal_connect(rtpbin, "on-new-ssrc", G_CALLBACK(tuneRtpSession), nullptr);
        using TimingsPtr = std::shared_ptr<JitterBufferTimings>;
        g_signal_connect_data(
            rtpbin, "new-jitterbuffer",
            G_CALLBACK(
                +[](GstElement*, GstElement* jitterBuffer, guint, guint ssrc, gpointer data) {
                    (*static_cast<TimingsPtr*>(data))->watch(jitterBuffer, ssrc);
                }),
            new TimingsPtr(jitterTimings_),
            [](gpointer data, GClosure*) { delete static_cast<TimingsPtr*>(data); },
            GConnectFlags(0));
        gst_object_unref(rtpbin);
    }

    // Errors and warnings go to the owner; the rest stays on the bus until
    // the pipeline stops and flushes it.
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    gst_bus_set_sync_handler(bus, onBusMessageThunk, new Hook{marshal_, this},
                             [](gpointer data) { delete static_cast<Hook*>(data); });
    gst_object_unref(bus);

    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        releasePipeline();
        throw WebRtcError(QStringLiteral("OperationError"),
                          QStringLiteral("webrtcbin did not start"));
    }
}

GstPeerConnection::~GstPeerConnection() {
    marshal_->detach();
    pending_.abandonAll();
    releasePipeline();
}

void GstPeerConnection::releasePipeline() {
    if (!pipeline_) return;
    for (auto& s : senders_) s->teardown();
    // Stopping the pipeline joins every streaming thread, so no callback runs
    // after this point.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    for (auto& ch : channels_) {
        ch->detachNative();
        dropListeners(*ch);
    }
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    webrtc_ = nullptr;
}

void GstPeerConnection::throwIfClosed() const {
    if (closed_)
        throw WebRtcError(QStringLiteral("InvalidStateError"),
                          QStringLiteral("peer connection is closed"));
}

// ---------------------------------------------------------------- callbacks (GStreamer threads)

void GstPeerConnection::onIceCandidateThunk(GstElement*, guint mline, gchar* candidate,
                                            gpointer data) {
    auto* hook = static_cast<Hook*>(data);
    QString text = QString::fromUtf8(candidate);
    if (text.startsWith(QStringLiteral("a="))) text = text.mid(2);
    GstPeerConnection* pc = hook->pc;
    hook->marshal->post([pc, mline, text] {
        if (pc->closed_) return;
        IceCandidate c;
        c.candidate = text;
        c.sdpMLineIndex = int(mline);
        if (pc->local_) {
            const auto media = parseSdpMedia(pc->local_->sdp);
            if (mline < media.size()) c.sdpMid = media[mline].mid;
        }
        emit pc->iceCandidate(c);
    });
}

void GstPeerConnection::onStateNotifyThunk(GObject* object, GParamSpec*, gpointer data) {
    auto* hook = static_cast<Hook*>(data);
    GstWebRTCPeerConnectionState pcState;
    GstWebRTCICEConnectionState iceState;
    g_object_get(object, "connection-state", &pcState, "ice-connection-state", &iceState, nullptr);
    GstPeerConnection* pc = hook->pc;
    hook->marshal->post([pc, pcState, iceState] {
        if (pc->closed_ || pc->broken_) return;
        const auto ice = fromGst(iceState);
        const auto state = fromGst(pcState);
        // A slot may close or drop the connection on any state it sees.
        QPointer<GstPeerConnection> alive(pc);
        if (ice != pc->iceState_) {
            pc->iceState_ = ice;
            // The selected pair (and with it the socket) is known now, and
            // may be a new one after an ICE restart.
            if ((ice == IceConnectionState::Connected || ice == IceConnectionState::Completed) &&
                pc->webrtc_)
                enlargeReceiveBuffers(pc->webrtc_);
            emit pc->iceConnectionStateChanged(ice);
        }
        if (!alive || pc->closed_) return;
        if (state != pc->state_) {
            pc->state_ = state;
            emit pc->connectionStateChanged(state);
        }
    });
}

void GstPeerConnection::onDataChannelThunk(GstElement*, GstWebRTCDataChannel* channel,
                                           gpointer data) {
    auto* hook = static_cast<Hook*>(data);
    GstPeerConnection* pc = hook->pc;
    // The announcement is queued before any event of the channel, and the
    // channel's own handlers are connected before this thread can deliver a
    // message on it, so nothing the peer sends right after opening is lost.
    auto link = GstDataChannel::makeLink(hook->marshal);
    // Shared, so that the reference also goes when the posted call is
    // dropped unrun (the connection died first).
    std::shared_ptr<GstWebRTCDataChannel> held(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)),
                                               [](GstWebRTCDataChannel* c) { g_object_unref(c); });
    hook->marshal->post([pc, held, link] {
        auto wrapper =
            std::make_shared<GstDataChannel>(held.get(), link, DataChannelState::Connecting);
        if (pc->closed_) {
            wrapper->detachNative();
            return;
        }
        pc->channels_.push_back(wrapper);
        QPointer<GstPeerConnection> alive(pc);
        emit pc->dataChannel(wrapper);
        // The slot may have closed or dropped the connection, and with it the
        // wrapper's reference: `held` keeps the channel until this call ends.
        if (!alive || pc->closed_) return;
        GstWebRTCDataChannelState native;
        g_object_get(held.get(), "ready-state", &native, nullptr);
        wrapper->onNativeState(fromGst(native));
    });
    GstDataChannel::connectNative(channel, link);
}

GstBusSyncReply GstPeerConnection::onBusMessageThunk(GstBus*, GstMessage* message, gpointer data) {
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    // Everything else takes its usual way onto the bus, which the pipeline
    // flushes when it stops: dropping it here left every object of a closed
    // session's pipeline alive.
    if (type != GST_MESSAGE_ERROR && type != GST_MESSAGE_WARNING) return GST_BUS_PASS;
    GError* error = nullptr;
    gchar* debug = nullptr;
    if (type == GST_MESSAGE_ERROR)
        gst_message_parse_error(message, &error, &debug);
    else
        gst_message_parse_warning(message, &error, &debug);
    GstObject* source = GST_MESSAGE_SRC(message);
    GCharPtr path(source ? gst_object_get_path_string(source) : nullptr);
    const QString reason = QStringLiteral("%1: %2").arg(
        QString::fromUtf8(path ? path.get() : "pipeline"),
        error ? QString::fromUtf8(error->message) : QStringLiteral("unknown error"));
    const QString details = QString::fromUtf8(debug ? debug : "");
    if (error) g_error_free(error);
    g_free(debug);
    if (type == GST_MESSAGE_WARNING) {
        qCInfo(lcWebRtc) << "GStreamer warning:" << reason << details;
        return GST_BUS_DROP;
    }
    qCDebug(lcWebRtc) << "GStreamer error details:" << details;
    auto* hook = static_cast<Hook*>(data);
    GstPeerConnection* pc = hook->pc;
    std::shared_ptr<GstObject> held(source ? GST_OBJECT(gst_object_ref(source)) : nullptr,
                                    [](GstObject* o) {
                                        if (o) gst_object_unref(o);
                                    });
    hook->marshal->post([pc, held, reason] { pc->onElementError(held.get(), reason); });
    return GST_BUS_DROP;
}

void GstPeerConnection::onElementError(GstObject* source, const QString& reason) {
    if (closed_) return;
    for (const auto& sender : senders_) {
        if (source && sender->capturesWith(source)) {
            sender->captureFailed(reason);
            return;
        }
    }
    if (broken_) return;
    qCWarning(lcWebRtc) << "connection failed:" << reason;
    broken_ = true;
    QPointer<GstPeerConnection> alive(this);
    emit failure(reason);
    if (!alive || closed_) return;
    if (iceState_ != IceConnectionState::Failed) {
        iceState_ = IceConnectionState::Failed;
        emit iceConnectionStateChanged(iceState_);
        if (!alive || closed_) return;
    }
    if (state_ != PeerConnectionState::Failed) {
        state_ = PeerConnectionState::Failed;
        emit connectionStateChanged(state_);
    }
}

void GstPeerConnection::onPadAddedThunk(GstElement* webrtc, GstPad* pad, gpointer data) {
    auto* hook = static_cast<Hook*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    buildReceiveBranch(hook, webrtc, pad);
}

// ---------------------------------------------------------------- operations

namespace {
// The header extension id this side offers for transport-wide sequence numbers.
constexpr int kOfferedTransportCcId = 3;
}  // namespace

void GstPeerConnection::addTransceiver(MediaKind kind, TransceiverDirection direction) {
    throwIfClosed();
    const auto gdir = [&] {
        switch (direction) {
            case TransceiverDirection::SendRecv:
                return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
            case TransceiverDirection::SendOnly:
                return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
            case TransceiverDirection::RecvOnly:
                return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
            case TransceiverDirection::Inactive:
                return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
        }
        return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
    }();
    // Video asks for transport-wide feedback (the sender's rate control
    // reads it) and for retransmission of lost packets (do-nack: NACK and
    // RTX in the offer, and a jitter buffer that asks while the gap can
    // still be filled).
    const QString twcc = QStringLiteral(",extmap-%1=(string)%2")
                             .arg(kOfferedTransportCcId)
                             .arg(QString::fromLatin1(kTransportWideCcUri));
    const QString text =
        kind == MediaKind::Video
            ? QStringLiteral(
                  "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
                  "packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-"
                  "allowed=(string)1%1;"
                  "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000%1")
                  .arg(twcc)
            : QStringLiteral(
                  "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000");
    CapsPtr caps(gst_caps_from_string(text.toUtf8().constData()));
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", gdir, caps.get(), &transceiver);
    if (!transceiver)
        throw WebRtcError(QStringLiteral("OperationError"),
                          QStringLiteral("webrtcbin refused the transceiver"));
    if (kind == MediaKind::Video) g_object_set(transceiver, "do-nack", TRUE, nullptr);
    gst_object_unref(transceiver);
}

DataChannelPtr GstPeerConnection::createDataChannel(const QString& label, DataChannelInit init) {
    throwIfClosed();
    if (init.maxRetransmits && init.maxPacketLifeTime) {
        throw WebRtcError(QStringLiteral("TypeError"),
                          QStringLiteral("maxRetransmits and maxPacketLifeTime are exclusive"));
    }
    StructurePtr options(gst_structure_new("data-channel-options", "ordered", G_TYPE_BOOLEAN,
                                           gboolean(init.ordered), nullptr));
    if (init.maxRetransmits)
        gst_structure_set(options.get(), "max-retransmits", G_TYPE_INT, *init.maxRetransmits,
                          nullptr);
    if (init.maxPacketLifeTime) {
        gst_structure_set(options.get(), "max-packet-lifetime", G_TYPE_INT, *init.maxPacketLifeTime,
                          nullptr);
    }
    GstWebRTCDataChannel* native = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.toUtf8().constData(), options.get(),
                          &native);
    if (!native)
        throw WebRtcError(QStringLiteral("OperationError"),
                          QStringLiteral("data channel not created"));
    auto link = GstDataChannel::makeLink(marshal_);
    GstDataChannel::connectNative(native, link);
    auto wrapper = std::make_shared<GstDataChannel>(native, link, DataChannelState::Connecting);
    g_object_unref(native);
    channels_.push_back(wrapper);
    return wrapper;
}

QCoro::Task<SessionDescription> GstPeerConnection::createOffer(OfferOptions options) {
    return createDescription(true, options);
}

QCoro::Task<SessionDescription> GstPeerConnection::createAnswer() {
    return createDescription(false, {});
}

QCoro::Task<SessionDescription> GstPeerConnection::createDescription(bool offer,
                                                                     OfferOptions options) {
    throwIfClosed();
    if (offer) buildPendingSenders({});
    if (!offer && (!remote_ || remote_->type != SdpType::Offer)) {
        throw WebRtcError(QStringLiteral("InvalidStateError"),
                          QStringLiteral("no remote offer to answer"));
    }
    Q_UNUSED(options);
    GstElement* webrtc = webrtc_;
    PromiseAwaiter described(marshal_, pending_, [webrtc, offer](GstPromise* p) {
        g_signal_emit_by_name(webrtc, offer ? "create-offer" : "create-answer", nullptr, p);
    });
    auto outcome = co_await described;
    throwIfClosed();
    const char* field = offer ? "offer" : "answer";
    if (!outcome.reply || replyHasError(outcome.reply.get()) ||
        !gst_structure_has_field(outcome.reply.get(), field)) {
        throwReplyError(outcome.reply.get(), offer ? QStringLiteral("createOffer failed")
                                                   : QStringLiteral("createAnswer failed"));
    }
    GstWebRTCSessionDescription* desc = nullptr;
    gst_structure_get(outcome.reply.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc,
                      nullptr);
    GCharPtr text(gst_sdp_message_as_text(desc->sdp));
    gst_webrtc_session_description_free(desc);
    co_return SessionDescription{offer ? SdpType::Offer : SdpType::Answer,
                                 QString::fromUtf8(text.get())};
}

QCoro::Task<> GstPeerConnection::setLocalDescription(SessionDescription description) {
    return setDescription(true, std::move(description));
}

QCoro::Task<> GstPeerConnection::setRemoteDescription(SessionDescription description) {
    return setDescription(false, std::move(description));
}

QCoro::Task<> GstPeerConnection::setDescription(bool local, SessionDescription description) {
    throwIfClosed();
    GstWebRTCSDPType type = GST_WEBRTC_SDP_TYPE_OFFER;
    switch (description.type) {
        case SdpType::Offer:
            type = GST_WEBRTC_SDP_TYPE_OFFER;
            break;
        case SdpType::Answer:
            type = GST_WEBRTC_SDP_TYPE_ANSWER;
            break;
        case SdpType::PrAnswer:
            type = GST_WEBRTC_SDP_TYPE_PRANSWER;
            break;
        case SdpType::Rollback:
            throw WebRtcError(QStringLiteral("NotSupportedError"),
                              QStringLiteral("rollback is not supported"));
    }
    QString text = description.sdp;
    if (!local && description.type == SdpType::Offer) {
        if (parseSdpMedia(text).empty()) {
            throw WebRtcError(QStringLiteral("OperationError"),
                              QStringLiteral("session description could not be parsed"));
        }
        buildPendingSenders(parseSdpMedia(text));
        // webrtcbin keeps a sending section only when the payload it sends
        // comes first in the offer: show it the offer in that order.
        for (const auto& s : senders_) {
            if (s->built() && s->mline() >= 0)
                text = movePayloadFirst(text, s->mline(), s->payloadType());
        }
    }
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    const QByteArray utf8 = text.toUtf8();
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(utf8.constData()),
                                     guint(utf8.size()), message) != GST_SDP_OK ||
        gst_sdp_message_medias_len(message) == 0) {
        gst_sdp_message_free(message);
        throw WebRtcError(QStringLiteral("OperationError"),
                          QStringLiteral("session description could not be parsed"));
    }
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, message);
    GstElement* webrtc = webrtc_;
    PromiseAwaiter applied(marshal_, pending_, [webrtc, local, desc](GstPromise* p) {
        g_signal_emit_by_name(webrtc, local ? "set-local-description" : "set-remote-description",
                              desc, p);
        gst_webrtc_session_description_free(desc);
    });
    auto outcome = co_await applied;
    throwIfClosed();
    if (replyHasError(outcome.reply.get())) {
        throwReplyError(outcome.reply.get(), local ? QStringLiteral("setLocalDescription failed")
                                                   : QStringLiteral("setRemoteDescription failed"));
    }
    (local ? local_ : remote_) = std::move(description);
}

QCoro::Task<> GstPeerConnection::addIceCandidate(IceCandidate candidate) {
    throwIfClosed();
    if (!remote_)
        throw WebRtcError(QStringLiteral("InvalidStateError"),
                          QStringLiteral("no remote description"));
    QString text = candidate.candidate.trimmed();
    if (text.startsWith(QStringLiteral("a="))) text = text.mid(2);
    if (text.isEmpty()) co_return;  // end of candidates: nothing to tell webrtcbin
    int mline = -1;
    const auto media = parseSdpMedia(remote_->sdp);
    if (candidate.sdpMLineIndex) {
        mline = *candidate.sdpMLineIndex;
    } else if (candidate.sdpMid) {
        for (const auto& m : media) {
            if (m.mid == *candidate.sdpMid) mline = m.index;
        }
    }
    if (mline < 0 || mline >= int(media.size())) {
        throw WebRtcError(QStringLiteral("OperationError"),
                          QStringLiteral("candidate names no known media section"));
    }
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint(mline), text.toUtf8().constData());
    co_return;
}

std::vector<SenderPtr> GstPeerConnection::getSenders() const {
    return {senders_.begin(), senders_.end()};
}

SenderPtr GstPeerConnection::addTrack(TrackPtr track, StreamPtr stream) {
    throwIfClosed();
    if (!track) throw WebRtcError(QStringLiteral("TypeError"), QStringLiteral("no track"));
    for (const auto& s : senders_) {
        if (s->track() == track)
            throw WebRtcError(QStringLiteral("InvalidAccessError"),
                              QStringLiteral("track already added"));
    }
    if (!std::dynamic_pointer_cast<CaptureTrack>(track)) {
        throw WebRtcError(QStringLiteral("NotSupportedError"),
                          QStringLiteral("only captured video tracks can be sent"));
    }
    auto sender = std::make_shared<GstRtpSender>(*this, std::move(track));
    senders_.push_back(sender);
    senderStreams_.push_back(std::move(stream));
    return sender;
}

void GstPeerConnection::buildPendingSenders(const std::vector<SdpMedia>& offered) {
    std::vector<int> used;
    for (const auto& s : senders_) {
        if (s->built()) used.push_back(s->mline());
    }
    for (const auto& s : senders_) {
        if (s->built() || s->kind() != MediaKind::Video) continue;
        if (offered.empty()) {
            // We make the offer: H.264 on the next media section.
            SdpPayload h264{
                96, QStringLiteral("H264"), 90000,
                QStringLiteral(
                    "packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1")};
            s->build(pipeline_, webrtc_, -1, h264);
            continue;
        }
        for (const auto& m : offered) {
            if (m.kind != QStringLiteral("video") ||
                std::find(used.begin(), used.end(), m.index) != used.end())
                continue;
            if (m.direction != QStringLiteral("recvonly") &&
                m.direction != QStringLiteral("sendrecv"))
                continue;
            const auto payload = chooseVideoPayload(m);
            if (!payload) {
                qCWarning(lcWebRtc) << "offered video has no codec we can send; it stays inactive";
                break;
            }
            s->build(pipeline_, webrtc_, m.index, *payload, m.extensionId(kTransportWideCcUri));
            used.push_back(m.index);
            break;
        }
    }
}

QCoro::Task<StatsReports> GstPeerConnection::getStats() {
    throwIfClosed();
    GstElement* webrtc = webrtc_;
    PromiseAwaiter collected(marshal_, pending_, [webrtc](GstPromise* p) {
        g_signal_emit_by_name(webrtc, "get-stats", nullptr, p);
    });
    auto outcome = co_await collected;
    throwIfClosed();
    if (!outcome.reply)
        throw WebRtcError(QStringLiteral("OperationError"), QStringLiteral("no statistics"));
    StatsReports reports;
    const GstStructure* all = outcome.reply.get();
    const double now = double(QDateTime::currentMSecsSinceEpoch());
    for (int i = 0; i < gst_structure_n_fields(all); ++i) {
        const char* id = gst_structure_nth_field_name(all, i);
        const GValue* v = gst_structure_get_value(all, id);
        if (!GST_VALUE_HOLDS_STRUCTURE(v)) continue;
        const GstStructure* s = gst_value_get_structure(v);
        StatsReport r;
        r.id = QString::fromUtf8(id);
        r.timestamp = now;
        for (int f = 0; f < gst_structure_n_fields(s); ++f) {
            const char* name = gst_structure_nth_field_name(s, f);
            QVariant value = toVariant(gst_structure_get_value(s, name));
            if (!value.isValid()) continue;
            if (qstrcmp(name, "type") == 0) {
                r.type = value.toString();
            } else if (qstrcmp(name, "timestamp") != 0) {
                r.values.insert(camelCase(name), value);
            }
        }
        reports.push_back(std::move(r));
    }
    completeStats(reports, now);
    co_return reports;
}

void GstPeerConnection::completeStats(StatsReports& reports, double now) {
    // webrtcbin reports no frame counts, sizes or rates: they come from our
    // decoders. Its codec reports tell which stream carries video.
    std::map<QString, QString> codecKinds;
    for (const auto& r : reports) {
        if (r.type != QStringLiteral("codec")) continue;
        const auto caps = r.values.value(QStringLiteral("mimeType")).toString().toLower();
        if (caps.startsWith(QStringLiteral("video"))) codecKinds[r.id] = QStringLiteral("video");
        if (caps.startsWith(QStringLiteral("audio"))) codecKinds[r.id] = QStringLiteral("audio");
    }
    std::shared_ptr<GstRemoteTrack> video;
    for (const auto& t : remoteTracks_) {
        if (t->kind() == MediaKind::Video) video = t;
    }
    for (auto& r : reports) {
        if (r.type != QStringLiteral("inbound-rtp")) continue;
        if (!r.values.contains(QStringLiteral("kind"))) {
            auto it = codecKinds.find(r.values.value(QStringLiteral("codecId")).toString());
            if (it != codecKinds.end()) r.values.insert(QStringLiteral("kind"), it->second);
        }
        if (r.values.value(QStringLiteral("kind")).toString() == QStringLiteral("video") && video) {
            const auto d = video->decodeStats();
            // Counted where the decoder puts frames out when it is timed
            // there, so that the decode time divides by the same frames.
            if (const auto ssrc = r.values.value(QStringLiteral("ssrc")); ssrc.isValid()) {
                // Per packet, where the standard counts frames.
                if (const auto jb = jitterTimings_->totals(ssrc.toUInt())) {
                    r.values.insert(QStringLiteral("jitterBufferDelay"), jb->seconds);
                    r.values.insert(QStringLiteral("jitterBufferEmittedCount"), jb->count);
                }
            }
            if (d.decoding) {
                r.values.insert(QStringLiteral("framesDecoded"), d.decoding->count);
                r.values.insert(QStringLiteral("totalDecodeTime"), d.decoding->seconds);
            } else {
                r.values.insert(QStringLiteral("framesDecoded"), d.framesDecoded);
            }
            r.values.insert(QStringLiteral("framesPerSecond"), d.framesPerSecond);
            if (d.frameSize.isValid()) {
                r.values.insert(QStringLiteral("frameWidth"), d.frameSize.width());
                r.values.insert(QStringLiteral("frameHeight"), d.frameSize.height());
            }
        }
    }
    // The rate control's state, under the names a browser reports it with:
    // the rate the encoder is held to and whether the network holds it there.
    std::optional<GstRtpSender::RateState> rate;
    for (const auto& sender : senders_) {
        if (sender->kind() == MediaKind::Video && sender->built()) rate = sender->rateState();
    }
    for (auto& r : reports) {
        if (!rate) break;
        if (r.type == QStringLiteral("outbound-rtp")) {
            r.values.insert(QStringLiteral("targetBitrate"), double(rate->targetKbps) * 1000);
            r.values.insert(
                QStringLiteral("qualityLimitationReason"),
                rate->networkLimited ? QStringLiteral("bandwidth") : QStringLiteral("none"));
        } else if (r.type == QStringLiteral("candidate-pair")) {
            r.values.insert(QStringLiteral("availableOutgoingBitrate"),
                            double(rate->targetKbps) * 1000);
        }
    }
    // The selected pair's state is not reported: derive it from ICE, or from
    // the connection when webrtcbin leaves ICE at "new" (it does on
    // sessions without media) although DTLS is up over a working pair.
    const QString pairState = [&] {
        if (state_ == PeerConnectionState::Connected) return QStringLiteral("succeeded");
        switch (iceState_) {
            case IceConnectionState::Connected:
            case IceConnectionState::Completed:
                return QStringLiteral("succeeded");
            case IceConnectionState::Failed:
                return QStringLiteral("failed");
            case IceConnectionState::Checking:
                return QStringLiteral("in-progress");
            default:
                return QStringLiteral("waiting");
        }
    }();
    // The pair's round-trip time is not reported either. A sender has one
    // from the RTCP receiver reports on what it sends (LSR/DLSR); a
    // receive-only peer has none, unless the layer measured one.
    std::optional<double> rtt = rttSeconds_;
    for (const auto& r : reports) {
        if (rtt || r.type != QStringLiteral("remote-inbound-rtp")) continue;
        const double seconds = r.values.value(QStringLiteral("roundTripTime")).toDouble();
        if (seconds > 0) rtt = seconds;
    }
    bool havePair = false;
    for (auto& r : reports) {
        if (r.type != QStringLiteral("candidate-pair")) continue;
        havePair = true;
        if (!r.values.contains(QStringLiteral("state")))
            r.values.insert(QStringLiteral("state"), pairState);
        if (rtt && !r.values.contains(QStringLiteral("currentRoundTripTime")))
            r.values.insert(QStringLiteral("currentRoundTripTime"), *rtt);
    }
    if (!havePair) {
        StatsReport r;
        r.id = QStringLiteral("candidate-pair-selected");
        r.type = QStringLiteral("candidate-pair");
        r.timestamp = now;
        r.values.insert(QStringLiteral("state"), pairState);
        r.values.insert(QStringLiteral("nominated"), pairState == QStringLiteral("succeeded"));
        if (rtt) r.values.insert(QStringLiteral("currentRoundTripTime"), *rtt);
        reports.push_back(std::move(r));
    }
}

void GstPeerConnection::close() {
    if (closed_) return;
    closed_ = true;
    state_ = PeerConnectionState::Closed;
    iceState_ = IceConnectionState::Closed;
    marshal_->detach();
    pending_.abandonAll();
    // Closing the channels sends their stream resets, so the peer sees them
    // close at once; the transport stays up a moment to carry them.
    for (auto& ch : channels_) {
        ch->close();
        ch->onNativeState(DataChannelState::Closed);
        ch->detachNative();
        dropListeners(*ch);
    }
    for (auto& t : remoteTracks_) t->stop();
    for (auto& s : senders_) s->teardown();
    GstElement* pipeline = std::exchange(pipeline_, nullptr);
    webrtc_ = nullptr;
    lingerThenStop(pipeline, kCloseLingerMs);
}

}  // namespace gst
}  // namespace pellory::webrtc
