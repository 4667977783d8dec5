// WASAPI playback under Wine (its audio goes to the host's sound server):
// the player opens a shared-mode stream, queued frames grow with what is fed
// and a flood stays within the 110 ms cap. Loopback capture is not
// available under Wine; its algorithm is tested through a fake device in the
// main build.
#include <objbase.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/audio/audio_player.h"
#include "win32/wasapi_render_device.h"
#include "win32_test.h"

namespace {

std::vector<std::uint8_t> toneChunk(std::uint32_t rate, std::uint32_t channels,
                                    std::uint32_t frames) {
    std::vector<std::uint8_t> out(frames * channels * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(
            std::lround(0.3 * 32767 * std::sin(2 * 3.14159265358979 * 1000 * i / rate)));
        for (std::uint32_t c = 0; c < channels; ++c) {
            out[(i * channels + c) * 2] = static_cast<std::uint8_t>(v & 0xff);
            out[(i * channels + c) * 2 + 1] =
                static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
        }
    }
    return out;
}

}  // namespace

WIN32_TEST(WasapiRenderPlaysAndCapsTheQueue) {
    const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    {
        remote_input::WasapiRenderDevice device;
        remote_input::AudioPlayer player(device);
        player.feed(toneChunk(48000, 2, 960), 48000, 2);
        if (!player.isOpen()) {
            win32test::skip("no WASAPI render endpoint under this Wine");
        } else {
            CHECK(player.sampleRate() == 48000);
            CHECK(player.bufferFrames() >= 6000);
            const auto queued = player.queuedFrames();
            CHECK(queued.has_value());
            CHECK(queued.value_or(0) > 0);

            std::uint32_t most = 0;
            for (int call = 0; call < 200; ++call) {
                player.feed(toneChunk(48000, 2, 960), 48000, 2);
                most = std::max(most, player.queuedFrames().value_or(0));
            }
            CHECK(most <= 5280u + 960u);

            // Another format is dropped while the session's format holds;
            // after a close the next call chooses the format.
            player.feed(toneChunk(24000, 1, 480), 24000, 1);
            CHECK(player.sampleRate() == 48000);
            CHECK(player.formatMismatches() == 1);
            player.close();
            player.feed(toneChunk(24000, 1, 480), 24000, 1);
            CHECK(player.isOpen());
            CHECK(player.sampleRate() == 24000);
            CHECK(player.channels() == 1);
            player.close();
            CHECK(!player.isOpen());
        }
    }
    if (com) CoUninitialize();
}

// Two seconds of tone, fed as the stream takes them. Whether the tone is
// heard is checked outside Wine: the script that runs this case records the
// sound server's monitor meanwhile.
WIN32_TEST(WasapiRenderedToneReachesTheSoundServer) {
    const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    {
        remote_input::WasapiRenderDevice device;
        remote_input::AudioPlayer player(device);
        const auto chunk = toneChunk(48000, 2, 960);
        player.feed(chunk, 48000, 2);
        if (!player.isOpen()) {
            win32test::skip("no WASAPI render endpoint under this Wine");
        } else {
            for (int fed = 1; fed < 100; ++fed) {
                // Paced by what the stream has played, not by the clock: on a
                // busy machine Wine's stream starts late and plays unevenly,
                // and chunks fed on the clock were dropped at the queue's cap
                // (that cap has its own case above).
                const DWORD since = GetTickCount();
                for (;;) {
                    const auto queued = player.queuedFrames();
                    if (!queued || *queued <= 3 * 960 || GetTickCount() - since > 1000) break;
                    Sleep(2);
                }
                player.feed(chunk, 48000, 2);
            }
            // Let the queue play out before the stream is closed.
            Sleep(300);
            CHECK(player.isOpen());
            player.close();
        }
    }
    if (com) CoUninitialize();
}
