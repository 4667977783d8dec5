#include "linux/pulse_render_device.h"

#include "linux/pulse_context.h"

namespace remote_input {
namespace {

// Opening runs on the platform thread: a server that does not answer
// quickly is treated as absent.
constexpr auto kServerTimeout = std::chrono::milliseconds(500);
constexpr std::uint64_t kBufferMs = 140;

class PulseRenderStream : public RenderStream {
public:
    static std::unique_ptr<PulseRenderStream> open(std::uint32_t sampleRate,
                                                   std::uint32_t channels);

    std::uint32_t bufferFrames() const override { return bufferFrames_; }
    std::optional<std::uint32_t> padding() override;
    bool write(const std::uint8_t* data, std::uint32_t frames) override;

private:
    bool good() const {
        return connection_->good() && pa_stream_get_state(stream_.get()) == PA_STREAM_READY;
    }

    std::unique_ptr<PulseConnection> connection_;
    PulseStreamHandle stream_;
    std::size_t frameBytes_ = 0;
    std::size_t targetBytes_ = 0;
    std::uint32_t bufferFrames_ = 0;
};

std::unique_ptr<PulseRenderStream> PulseRenderStream::open(std::uint32_t sampleRate,
                                                           std::uint32_t channels) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, sampleRate, static_cast<std::uint8_t>(channels)};
    if (!pa_sample_spec_valid(&spec)) return nullptr;
    auto s = std::unique_ptr<PulseRenderStream>(new PulseRenderStream());
    s->connection_ = PulseConnection::connect("Pellory desktop audio", kServerTimeout);
    if (!s->connection_) return nullptr;
    s->stream_.reset(
        pa_stream_new(s->connection_->context(), "Remote desktop audio", &spec, nullptr));
    if (!s->stream_) return nullptr;
    s->frameBytes_ = pa_frame_size(&spec);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(sampleRate * kBufferMs / 1000 * s->frameBytes_);
    // Play as soon as anything arrives, also after running dry: waiting for
    // a fuller buffer would only add latency.
    attr.prebuf = static_cast<std::uint32_t>(s->frameBytes_);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_playback(s->stream_.get(), nullptr, &attr, PA_STREAM_ADJUST_LATENCY,
                                   nullptr, nullptr) < 0) {
        return nullptr;
    }
    PulseRenderStream* raw = s.get();
    if (!s->connection_->waitFor(
            [raw] { return pa_stream_get_state(raw->stream_.get()) == PA_STREAM_READY; },
            kServerTimeout)) {
        return nullptr;
    }
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(s->stream_.get());
    s->targetBytes_ = granted ? granted->tlength : attr.tlength;
    s->bufferFrames_ = static_cast<std::uint32_t>(s->targetBytes_ / s->frameBytes_);
    return s;
}

std::optional<std::uint32_t> PulseRenderStream::padding() {
    if (!connection_->pump() || !good()) return std::nullopt;
    const std::size_t writable = pa_stream_writable_size(stream_.get());
    if (writable == static_cast<std::size_t>(-1)) return std::nullopt;
    const std::size_t queued = writable < targetBytes_ ? targetBytes_ - writable : 0;
    return static_cast<std::uint32_t>(queued / frameBytes_);
}

bool PulseRenderStream::write(const std::uint8_t* data, std::uint32_t frames) {
    if (pa_stream_write(stream_.get(), data, frames * frameBytes_, nullptr, 0, PA_SEEK_RELATIVE) <
        0) {
        return false;
    }
    // The data leaves for the server when the loop runs.
    connection_->pump();
    return true;
}

}  // namespace

std::unique_ptr<RenderStream> PulseRenderDevice::open(std::uint32_t sampleRate,
                                                      std::uint32_t channels) {
    return PulseRenderStream::open(sampleRate, channels);
}

}  // namespace remote_input
