/*
 * Plays interleaved 16-bit PCM at the caller's rate and channel count through a shared-mode stream
 * on the default render endpoint, with the audio engine converting to its own format. open builds
 * the chain of COM objects and starts the client, then reports the buffer size. padding gives the
 * frames still queued, so the caller can work out how many frames write may take.
 */
#include "win32/wasapi_render_device.h"

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <objbase.h>

#include <cstring>

#include "win32/com_ptr.h"
#include "win32/wasapi_ids.h"

namespace remote_input {
namespace {

class WasapiRenderStream : public RenderStream {
public:
    ~WasapiRenderStream() override {
        if (started_) client_->Stop();
        // Then the render client, client, device and enumerator, in the
        // reverse order of the members.
    }

    static std::unique_ptr<WasapiRenderStream> open(std::uint32_t rate, std::uint32_t channels) {
        auto s = std::make_unique<WasapiRenderStream>();
        // Two bytes per sample, so a stereo frame is 4 bytes.
        s->frameBytes_ = channels * 2;
        WAVEFORMATEX format{};
        format.wFormatTag = WAVE_FORMAT_PCM;
        format.nChannels = static_cast<WORD>(channels);
        format.nSamplesPerSec = rate;
        format.wBitsPerSample = 16;
        format.nBlockAlign = static_cast<WORD>(channels * 2);
        // At 48000 Hz stereo this is 48000 * 4 = 192000 bytes a second.
        format.nAvgBytesPerSec = rate * format.nBlockAlign;
        UINT32 bufferFrames = 0;
        // The chain stops at the first failure and returns nullptr, and the stream's destructor
        // releases the references already taken; started_ is still false then, so no Stop is sent.
        if (FAILED(CoCreateInstance(wasapi::kMMDeviceEnumeratorClass, nullptr, CLSCTX_ALL,
                                    wasapi::kIMMDeviceEnumerator, s->enumerator_.putVoid())) ||
            FAILED(s->enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, s->device_.put())) ||
            FAILED(s->device_->Activate(wasapi::kIAudioClient, CLSCTX_ALL, nullptr,
                                        s->client_.putVoid())) ||
            FAILED(s->client_->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                          wasapi::kAutoConvertPcm | wasapi::kSrcDefaultQuality,
                                          wasapi::kRenderBufferDuration, 0, &format, nullptr)) ||
            FAILED(s->client_->GetBufferSize(&bufferFrames)) ||
            FAILED(s->client_->GetService(wasapi::kIAudioRenderClient, s->render_.putVoid())) ||
            FAILED(s->client_->Start())) {
            return nullptr;
        }
        s->started_ = true;
        // The buffer size is read after Initialize, because the engine may grant a buffer other
        // than the 140 ms asked for.
        s->bufferFrames_ = bufferFrames;
        return s;
    }

    std::uint32_t bufferFrames() const override { return bufferFrames_; }

    // Frames written but not yet played; bufferFrames minus this is the room left, and asking
    // GetBuffer for more than that room makes write fail.
    std::optional<std::uint32_t> padding() override {
        UINT32 queued = 0;
        if (FAILED(client_->GetCurrentPadding(&queued))) return std::nullopt;
        return queued;
    }

    // data must hold frames * frameBytes_ bytes, so 480 stereo frames are 1920 bytes;
    // ReleaseBuffer with flags 0 marks them as real samples rather than silence.
    bool write(const std::uint8_t* data, std::uint32_t frames) override {
        BYTE* buffer = nullptr;
        if (FAILED(render_->GetBuffer(frames, &buffer)) || !buffer) return false;
        std::memcpy(buffer, data, static_cast<std::size_t>(frames) * frameBytes_);
        render_->ReleaseBuffer(frames, 0);
        return true;
    }

private:
    ComPtr<IMMDeviceEnumerator> enumerator_;
    ComPtr<IMMDevice> device_;
    ComPtr<IAudioClient> client_;
    ComPtr<IAudioRenderClient> render_;
    std::uint32_t bufferFrames_ = 0;
    std::size_t frameBytes_ = 0;
    bool started_ = false;
};

}  // namespace

std::unique_ptr<RenderStream> WasapiRenderDevice::open(std::uint32_t sampleRate,
                                                       std::uint32_t channels) {
    return WasapiRenderStream::open(sampleRate, channels);
}

}  // namespace remote_input
