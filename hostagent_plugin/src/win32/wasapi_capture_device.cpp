/*
 * Captures what the default render endpoint plays by opening a shared-mode loopback stream. open
 * first asks the audio engine to convert to 48 kHz stereo 16-bit, and if that fails uses the
 * endpoint's own mix format, which describeMixFormat turns into the sample description the capture
 * loop converts from. Each stream owns its COM references and releases them on destruction.
 * Packets are read by calling nextPacketFrames, then getBuffer, then releaseBuffer. threadStarted
 * and threadEnding bracket COM initialisation on the thread that opens streams.
 */
#include "win32/wasapi_capture_device.h"

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <objbase.h>

#include <algorithm>

#include "win32/com_ptr.h"
#include "win32/wasapi_ids.h"

namespace remote_input {
namespace {

// Owns the mix format that GetMixFormat allocates, freeing it with CoTaskMemFree when the stream
// goes.
struct CoTaskMemFormat {
    WAVEFORMATEX* format = nullptr;
    ~CoTaskMemFormat() {
        if (format) CoTaskMemFree(format);
    }
};

// The mix format's sample type, as the conversion needs it.
CaptureFormat describeMixFormat(const WAVEFORMATEX& mix) {
    CaptureFormat f;
    f.direct = false;
    // The channel count is clamped to at least 1 and the rate to at least 8000 Hz, so the
    // block-alignment division below never divides by zero.
    f.channels = std::max<int>(mix.nChannels, 1);
    f.sampleRate = std::max<int>(static_cast<int>(mix.nSamplesPerSec), 8000);
    f.bitsPerSample = mix.wBitsPerSample;
    bool isFloat = mix.wFormatTag == 3;
    // In the extensible form the tag no longer gives the sample type, and a sub-format whose first
    // field is 3 marks float; only 32-bit extensible formats are inspected.
    if (mix.wFormatTag == 0xFFFE && mix.cbSize >= 22 && mix.wBitsPerSample == 32) {
        const auto& ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(mix);
        isFloat = ext.SubFormat.Data1 == 3;
    }
    // Only 32-bit float and 16-bit integer get a known kind; 24-bit integer, for example, becomes
    // Other.
    if (isFloat && mix.wBitsPerSample == 32) {
        f.kind = CaptureFormat::SampleKind::Float32;
    } else if (!isFloat && mix.wBitsPerSample == 16) {
        f.kind = CaptureFormat::SampleKind::Int16;
    } else {
        f.kind = CaptureFormat::SampleKind::Other;
    }
    // Frames are laid out by the block alignment; take it when the bit
    // depth alone does not describe it.
    if (f.channels > 0 && mix.nBlockAlign > 0 &&
        static_cast<std::size_t>(mix.nBlockAlign) != f.bytesPerFrame()) {
        // With nBlockAlign 8 and 2 channels, bitsPerSample becomes 8 / 2 * 8 = 32.
        f.bitsPerSample = mix.nBlockAlign / f.channels * 8;
    }
    return f;
}

class WasapiCaptureStream : public CaptureStream {
public:
    // Stop is called only if Start succeeded; the members then release their references.
    ~WasapiCaptureStream() override {
        if (started_) client_->Stop();
    }

    // Any failed step returns nullptr, and the partly built stream's destructor releases whatever
    // was acquired; started_ is still false, so no Stop is sent.
    static std::unique_ptr<WasapiCaptureStream> open() {
        auto s = std::make_unique<WasapiCaptureStream>();
        if (FAILED(CoCreateInstance(wasapi::kMMDeviceEnumeratorClass, nullptr, CLSCTX_ALL,
                                    wasapi::kIMMDeviceEnumerator, s->enumerator_.putVoid())) ||
            FAILED(s->enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, s->device_.put())) ||
            FAILED(s->device_->Activate(wasapi::kIAudioClient, CLSCTX_ALL, nullptr,
                                        s->client_.putVoid()))) {
            return nullptr;
        }
        WAVEFORMATEX target{};
        target.wFormatTag = WAVE_FORMAT_PCM;
        target.nChannels = 2;
        target.nSamplesPerSec = 48000;
        target.wBitsPerSample = 16;
        // 2 channels of 2 bytes give a 4-byte frame, and 48000 frames a second of it make 192000
        // bytes.
        target.nBlockAlign = 4;
        target.nAvgBytesPerSec = 192000;
        const DWORD directFlags =
            wasapi::kLoopback | wasapi::kAutoConvertPcm | wasapi::kSrcDefaultQuality;
        if (SUCCEEDED(s->client_->Initialize(AUDCLNT_SHAREMODE_SHARED, directFlags,
                                             wasapi::kCaptureBufferDuration, 0, &target,
                                             nullptr))) {
            // format_ keeps CaptureFormat's defaults here, while describeMixFormat explicitly sets
            // direct to false.
            s->format_ = CaptureFormat{};
        } else {
            // Fallback: the mix format stays in mix_ for the life of the stream, and the stream is
            // initialised with loopback alone, without engine conversion.
            if (FAILED(s->client_->GetMixFormat(&s->mix_.format)) || !s->mix_.format ||
                FAILED(s->client_->Initialize(AUDCLNT_SHAREMODE_SHARED, wasapi::kLoopback,
                                              wasapi::kCaptureBufferDuration, 0, s->mix_.format,
                                              nullptr))) {
                return nullptr;
            }
            s->format_ = describeMixFormat(*s->mix_.format);
        }
        if (FAILED(s->client_->GetService(wasapi::kIAudioCaptureClient, s->capture_.putVoid())) ||
            FAILED(s->client_->Start())) {
            return nullptr;
        }
        // Set only after Start succeeds, so the destructor never stops a client that never
        // started.
        s->started_ = true;
        return s;
    }

    const CaptureFormat& format() const override { return format_; }

    // nullopt marks a failed query, kept distinct from 0 frames, which means no packet is ready.
    std::optional<std::size_t> nextPacketFrames() override {
        UINT32 frames = 0;
        if (FAILED(capture_->GetNextPacketSize(&frames))) return std::nullopt;
        return frames;
    }

    // packet.data points into the capture buffer and is valid only until releaseBuffer, which must
    // follow each successful getBuffer before the next one. A packet also counts as silent when no
    // data pointer came back.
    bool getBuffer(CapturedPacket& packet) override {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        if (FAILED(capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr))) return false;
        packet.data = data;
        packet.frames = frames;
        packet.silent = (flags & wasapi::kBufferSilent) != 0 || data == nullptr;
        return true;
    }

    void releaseBuffer(std::size_t frames) override {
        capture_->ReleaseBuffer(static_cast<UINT32>(frames));
    }

private:
    // Released in reverse order of creation.
    ComPtr<IMMDeviceEnumerator> enumerator_;
    ComPtr<IMMDevice> device_;
    ComPtr<IAudioClient> client_;
    ComPtr<IAudioCaptureClient> capture_;
    CoTaskMemFormat mix_;
    CaptureFormat format_;
    bool started_ = false;
};

}  // namespace

// Joins the multithreaded apartment on the calling thread; the flag records whether CoUninitialize
// is owed, so a thread already in another apartment is not uninitialised here.
void WasapiCaptureDevice::threadStarted() {
    comInitialised_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
}

void WasapiCaptureDevice::threadEnding() {
    if (comInitialised_) CoUninitialize();
    comInitialised_ = false;
}

// The COM calls in open need COM on the calling thread, which threadStarted sets up.
std::unique_ptr<CaptureStream> WasapiCaptureDevice::open() { return WasapiCaptureStream::open(); }

}  // namespace remote_input
