#include "linux/pulse_capture_device.h"

#include <string>

#include "linux/pulse_context.h"

namespace remote_input {
namespace {

constexpr auto kServerTimeout = std::chrono::milliseconds(1000);
constexpr std::size_t kFrameBytes = 4;
// 20 ms fragments, one audio packet each: fewer wake-ups than smaller ones
// and still far below the delay anyone notices.
constexpr std::uint32_t kFragmentBytes = 960 * kFrameBytes;
// Longer than a fragment, so a running stream never falls back to the
// caller's idle sleep; short enough that a stop is seen promptly.
constexpr auto kDataWait = std::chrono::milliseconds(25);

const pa_sample_spec kTargetSpec{PA_SAMPLE_S16LE, 48000, 2};

class PulseCaptureStream : public CaptureStream {
public:
    static std::unique_ptr<PulseCaptureStream> open();

    const CaptureFormat& format() const override { return format_; }
    std::optional<std::size_t> nextPacketFrames() override;
    bool getBuffer(CapturedPacket& packet) override;
    void releaseBuffer(std::size_t frames) override;

private:
    bool good() const;
    void checkDefaultSink();

    CaptureFormat format_;
    std::unique_ptr<PulseConnection> connection_;
    PulseStreamHandle record_;
    std::string sink_;
    bool failed_ = false;
    bool defaultQueryRunning_ = false;
    // The fragment taken with peek and not yet dropped.
    const void* peekedData_ = nullptr;
    std::size_t peekedBytes_ = 0;
    bool peeked_ = false;
};

bool streamReady(pa_stream* s) { return pa_stream_get_state(s) == PA_STREAM_READY; }

std::unique_ptr<PulseCaptureStream> PulseCaptureStream::open() {
    auto stream = std::unique_ptr<PulseCaptureStream>(new PulseCaptureStream());
    stream->connection_ = PulseConnection::connect("Pellory desktop audio", kServerTimeout);
    if (!stream->connection_) return nullptr;
    pa_context* context = stream->connection_->context();
    auto sink = stream->connection_->defaultSink(kServerTimeout);
    if (!sink) return nullptr;
    stream->sink_ = sink->sink;

    stream->record_.reset(pa_stream_new(context, "Desktop audio capture", &kTargetSpec, nullptr));
    if (!stream->record_) return nullptr;
    pa_buffer_attr recordAttr{};
    recordAttr.maxlength = static_cast<std::uint32_t>(-1);
    recordAttr.fragsize = kFragmentBytes;
    // The latency asked for here also reaches the sink through its monitor,
    // so the sink renders, and the monitor hands out, a fragment at a time.
    // Not moved elsewhere when the sink goes away: the stream fails and the
    // capture opens a new one on whatever is the default then.
    if (pa_stream_connect_record(
            stream->record_.get(), sink->monitor.c_str(), &recordAttr,
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0) {
        return nullptr;
    }

    PulseCaptureStream* raw = stream.get();
    if (!stream->connection_->waitFor(
            [raw] { return streamReady(raw->record_.get()); },
            kServerTimeout)) {
        return nullptr;
    }

    // Server events tell when the default sink changes.
    pa_context_set_subscribe_callback(
        context,
        [](pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* user) {
            if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
                static_cast<PulseCaptureStream*>(user)->checkDefaultSink();
            }
        },
        raw);
    pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr);
    if (!op) return nullptr;
    pa_operation_unref(op);
    return stream;
}

void PulseCaptureStream::checkDefaultSink() {
    if (defaultQueryRunning_) return;
    defaultQueryRunning_ = true;
    pa_operation* op = pa_context_get_server_info(
        connection_->context(),
        [](pa_context*, const pa_server_info* info, void* user) {
            auto* self = static_cast<PulseCaptureStream*>(user);
            self->defaultQueryRunning_ = false;
            const char* name = info ? info->default_sink_name : nullptr;
            if (!name || self->sink_ != name) self->failed_ = true;
        },
        this);
    if (!op) {
        failed_ = true;
        return;
    }
    pa_operation_unref(op);
}

bool PulseCaptureStream::good() const {
    return !failed_ && connection_->good() && streamReady(record_.get());
}

std::optional<std::size_t> PulseCaptureStream::nextPacketFrames() {
    if (peeked_) return peekedBytes_ / kFrameBytes;
    if (!connection_->pump() || !good()) return std::nullopt;
    if (pa_stream_readable_size(record_.get()) == 0) {
        // Sleeping in the connection's poll wakes up once per fragment
        // instead of polling on a timer: each wake-up is a round of system
        // calls, which is most of what a silent capture costs.
        pa_stream* record = record_.get();
        connection_->waitFor(
            [this, record] { return !good() || pa_stream_readable_size(record) != 0; },
            kDataWait);
        if (!good()) return std::nullopt;
        if (pa_stream_readable_size(record) == 0) return 0;
    }
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(record_.get(), &data, &bytes) < 0) return std::nullopt;
    if (bytes == 0) return 0;
    peeked_ = true;
    peekedData_ = data;
    peekedBytes_ = bytes;
    return bytes / kFrameBytes;
}

bool PulseCaptureStream::getBuffer(CapturedPacket& packet) {
    if (!peeked_) return false;
    packet.data = static_cast<const std::uint8_t*>(peekedData_);
    packet.frames = peekedBytes_ / kFrameBytes;
    // A hole in the stream reads as silence.
    packet.silent = peekedData_ == nullptr;
    return true;
}

void PulseCaptureStream::releaseBuffer(std::size_t) {
    if (!peeked_) return;
    pa_stream_drop(record_.get());
    peeked_ = false;
    peekedData_ = nullptr;
    peekedBytes_ = 0;
}

}  // namespace

std::unique_ptr<CaptureStream> PulseCaptureDevice::open() { return PulseCaptureStream::open(); }

}  // namespace remote_input
