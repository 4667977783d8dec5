/*
 * Wraps a GStreamer webrtc data channel as a DataChannel. Native signals fire on transport
 * threads, and each handler holds a shared Link and posts a task through its marshal; when the
 * task runs, it reaches the wrapper only if the Link still points to one. The expected order is
 * makeLink, then connectNative, then the constructor, which points the Link at the wrapper; the
 * destructor clears that pointer and disconnects the handlers. Sending checks the message, calls
 * the native send and turns a failure into WebRtcError.
 */
#include "webrtc/gst/gst_internal.h"

namespace pellory::webrtc::gst {
namespace {

// Every native state not listed, including the initial connecting state, maps to Connecting.
DataChannelState fromNative(GstWebRTCDataChannelState s) {
    switch (s) {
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

using LinkPtr = std::shared_ptr<GstDataChannel::Link>;
// Destroy notify for each signal connection: deletes that connection's heap copy of the shared
// pointer, dropping one reference to the Link.
void releaseLink(gpointer data, GClosure*) { delete static_cast<LinkPtr*>(data); }

void post(gpointer data, std::function<void(GstDataChannel&)> fn) {
    // The copy keeps the Link alive until the posted task has run, even if the handler is
    // disconnected in the meantime.
    auto link = *static_cast<LinkPtr*>(data);
    link->marshal->post([link, fn = std::move(fn)] {
        // Checked when the task runs on the owner's thread, so a wrapper destroyed after posting
        // is skipped.
        if (link->wrapper) fn(*link->wrapper);
    });
}

void onState(GObject* object, GParamSpec*, gpointer data) {
    GstWebRTCDataChannelState native;
    // Read on the signalling thread and carried into the task by value.
    g_object_get(object, "ready-state", &native, nullptr);
    const auto state = fromNative(native);
    post(data, [state](GstDataChannel& ch) { ch.onNativeState(state); });
}

void onString(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    // Copied as it came (UTF-8): this runs on a streaming thread of the
    // transport, where every conversion would cost the whole link.
    auto m = DataChannelMessage::fromUtf8(QByteArray(text ? text : ""));
    post(data, [m = std::move(m)](GstDataChannel& ch) { emit ch.message(m); });
}

void onData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    QByteArray copy;
    if (bytes) {
        gsize size = 0;
        const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        // The bytes are copied because the GBytes belongs to the caller; null bytes give an empty
        // binary message.
        copy = QByteArray(p, qsizetype(size));
    }
    auto m = DataChannelMessage::fromBinary(std::move(copy));
    post(data, [m = std::move(m)](GstDataChannel& ch) { emit ch.message(m); });
}

void onError(GstWebRTCDataChannel*, GError* error, gpointer data) {
    const QString text =
        error ? QString::fromUtf8(error->message) : QStringLiteral("data channel error");
    post(data, [text](GstDataChannel& ch) { emit ch.error(text); });
}

void onLow(GstWebRTCDataChannel*, gpointer data) {
    post(data, [](GstDataChannel& ch) { emit ch.bufferedAmountLow(); });
}

}  // namespace

std::shared_ptr<GstDataChannel::Link> GstDataChannel::makeLink(MarshalPtr marshal) {
    // The Link has no wrapper until the GstDataChannel constructor sets it.
    auto link = std::make_shared<Link>();
    link->marshal = std::move(marshal);
    return link;
}

void GstDataChannel::connectNative(GstWebRTCDataChannel* channel,
                                   const std::shared_ptr<Link>& link) {
    // Each of the five connections holds its own heap copy of the pointer, which releaseLink frees
    // when that connection goes.
    auto connect = [&](const char* signal, GCallback cb) {
        g_signal_connect_data(channel, signal, cb, new LinkPtr(link), releaseLink,
                              GConnectFlags(0));
    };
    connect("notify::ready-state", G_CALLBACK(onState));
    connect("on-message-string", G_CALLBACK(onString));
    connect("on-message-data", G_CALLBACK(onData));
    connect("on-error", G_CALLBACK(onError));
    connect("on-buffered-amount-low", G_CALLBACK(onLow));
}

GstDataChannel::GstDataChannel(GstWebRTCDataChannel* channel, std::shared_ptr<Link> link,
                               DataChannelState initial)
    : channel_(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel))),
      link_(std::move(link)),
      state_(initial) {
    // From here on, posted tasks reach this wrapper.
    link_->wrapper = this;
    gchar* label = nullptr;
    gboolean ordered = TRUE;
    // -1 stands for no limit, in which case maxRetransmits_ stays empty.
    gint maxRetransmits = -1;
    g_object_get(channel_, "label", &label, "ordered", &ordered, "max-retransmits", &maxRetransmits,
                 nullptr);
    label_ = QString::fromUtf8(label ? label : "");
    // g_object_get returns a newly allocated copy of a string property, freed once it has been
    // converted.
    g_free(label);
    ordered_ = ordered;
    if (maxRetransmits >= 0) maxRetransmits_ = maxRetransmits;
}

GstDataChannel::~GstDataChannel() { detachNative(); }

void GstDataChannel::detachNative() {
    // Cleared first, so tasks already posted but not yet run find no wrapper.
    link_->wrapper = nullptr;
    if (channel_) {
        // Matches handlers by callback function; each disconnect frees that connection's Link copy
        // through releaseLink.
        g_signal_handlers_disconnect_matched(channel_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(onState), nullptr);
        for (auto fn : {reinterpret_cast<gpointer>(onString), reinterpret_cast<gpointer>(onData),
                        reinterpret_cast<gpointer>(onError), reinterpret_cast<gpointer>(onLow)}) {
            g_signal_handlers_disconnect_matched(channel_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, fn,
                                                 nullptr);
        }
        // After this, the getters return 0 and sending throws InvalidStateError, because a null
        // channel_ is checked as Closed.
        g_object_unref(channel_);
        channel_ = nullptr;
    }
}

void GstDataChannel::onNativeState(DataChannelState state) {
    // Repeated states are ignored, and Closed is final: no later state is emitted after it.
    if (state == state_ || state_ == DataChannelState::Closed) return;
    state_ = state;
    emit stateChanged(state);
}

std::uint64_t GstDataChannel::bufferedAmount() const {
    // A detached wrapper reports nothing buffered.
    if (!channel_) return 0;
    guint64 amount = 0;
    g_object_get(channel_, "buffered-amount", &amount, nullptr);
    return amount;
}

std::uint64_t GstDataChannel::bufferedAmountLowThreshold() const {
    if (!channel_) return 0;
    guint64 amount = 0;
    g_object_get(channel_, "buffered-amount-low-threshold", &amount, nullptr);
    return amount;
}

void GstDataChannel::setBufferedAmountLowThreshold(std::uint64_t bytes) {
    // The cast matters because varargs must get exactly the property's 64-bit type.
    if (channel_) g_object_set(channel_, "buffered-amount-low-threshold", guint64(bytes), nullptr);
}

// Converted to UTF-8 once; the size checks use its byte count.
void GstDataChannel::send(const QString& text) { sendChecked(text.toUtf8(), false); }

void GstDataChannel::send(const QByteArray& data) { sendChecked(data, true); }

void GstDataChannel::sendText(const QByteArray& utf8) { sendChecked(utf8, false); }

void GstDataChannel::sendChecked(const QByteArray& bytes, bool binary) {
    // A detached wrapper is checked as Closed; an open channel given 70000 bytes throws TypeError.
    checkOutgoingMessage(channel_ ? state_ : DataChannelState::Closed, bytes.size());
    GError* error = nullptr;
    gboolean ok = FALSE;
    if (binary) {
        // g_bytes_new copies the data, so unreffing after the send drops only this reference.
        GBytes* b = g_bytes_new(bytes.constData(), gsize(bytes.size()));
        ok = gst_webrtc_data_channel_send_data_full(channel_, b, &error);
        g_bytes_unref(b);
    } else {
        // Passes the UTF-8 as a C string; QByteArray keeps its data NUL-terminated.
        ok = gst_webrtc_data_channel_send_string_full(channel_, bytes.constData(), &error);
    }
    if (!ok) {
        const QString text =
            error ? QString::fromUtf8(error->message) : QStringLiteral("send failed");
        // The error is freed once its message has been copied.
        if (error) g_error_free(error);
        throw WebRtcError(QStringLiteral("OperationError"), text);
    }
}

void GstDataChannel::close() {
    // Closes at most once from open or connecting; the Closing and Closed states then arrive
    // through onState.
    if (!channel_ || state_ == DataChannelState::Closed || state_ == DataChannelState::Closing)
        return;
    gst_webrtc_data_channel_close(channel_);
}

}  // namespace pellory::webrtc::gst
