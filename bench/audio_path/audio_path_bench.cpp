// Desktop audio end to end on one machine, on a private PulseAudio daemon
// with two null sinks: the host side captures sink A's monitor (the default
// sink) into packets, the packets are decoded with the client's decoder and
// played by the client side into sink B. A click played into sink A is
// timed from where it appears on sink A's monitor to where it appears on
// sink B's monitor (both monitors read the same way, so their own reading
// delay cancels). Then the CPU of the capture alone while sink A is silent
// and while it plays noise (the noise comes from another process).
//
//   bench_audio_path [--clicks 60] [--cpu-seconds 10]
#include <pulse/simple.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "core/audio/audio_capture.h"
#include "core/audio/audio_player.h"
#include "linux/pulse_capture_device.h"
#include "linux/pulse_render_device.h"
#include "private_pulse_server.h"
#include "services/audio/desktop_audio_codec.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using remote_input::AudioCapture;
using remote_input::AudioPlayer;

namespace {

constexpr int kRate = 48000;
constexpr std::size_t kChunkFrames = 120;  // 2.5 ms reads of the monitors
constexpr int kLoud = 3000;

pa_simple* openStream(pa_stream_direction_t dir, const char* device, std::uint32_t bytes) {
    pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 2};
    const auto dflt = static_cast<std::uint32_t>(-1);
    pa_buffer_attr attr = dir == PA_STREAM_RECORD ? pa_buffer_attr{dflt, dflt, dflt, dflt, bytes}
                                                  : pa_buffer_attr{dflt, bytes, dflt, dflt, dflt};
    int err = 0;
    return pa_simple_new(nullptr, "audio bench", dir, device, "bench", &spec, nullptr, &attr, &err);
}

// Reads a monitor and notes when a loud sound starts after at least 150 ms
// of quiet.
class OnsetRecorder {
public:
    explicit OnsetRecorder(std::string source) : source_(std::move(source)) {
        thread_ = std::thread([this] { run(); });
    }
    ~OnsetRecorder() {
        stop_ = true;
        thread_.join();
    }
    std::vector<Clock::time_point> onsets() {
        std::lock_guard g(lock_);
        return onsets_;
    }
    bool running() const { return running_; }

private:
    void run() {
        pa_simple* s = openStream(PA_STREAM_RECORD, source_.c_str(), kChunkFrames * 4);
        if (!s) return;
        running_ = true;
        std::vector<std::int16_t> chunk(kChunkFrames * 2);
        std::size_t quietFrames = 0;
        int err = 0;
        while (!stop_) {
            if (pa_simple_read(s, chunk.data(), chunk.size() * 2, &err) < 0) break;
            const auto now = Clock::now();
            for (std::size_t i = 0; i < kChunkFrames; ++i) {
                if (std::abs(chunk[2 * i]) > kLoud) {
                    if (quietFrames >= kRate * 15 / 100) {
                        // The frame's time: the read returned when the chunk's
                        // last frame had arrived.
                        const auto back =
                            std::chrono::microseconds((kChunkFrames - 1 - i) * 1000000 / kRate);
                        std::lock_guard g(lock_);
                        onsets_.push_back(now - back);
                    }
                    quietFrames = 0;
                } else {
                    ++quietFrames;
                }
            }
        }
        pa_simple_free(s);
    }

    std::string source_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::mutex lock_;
    std::vector<Clock::time_point> onsets_;
    std::thread thread_;
};

// Plays silence into a sink with a short buffer, and a 5 ms 1 kHz click
// every `period` when clicking.
class ClickPlayer {
public:
    ClickPlayer(const char* sink, bool click, std::chrono::milliseconds period = 400ms)
        : sink_(sink), click_(click), period_(period) {
        thread_ = std::thread([this] { run(); });
    }
    ~ClickPlayer() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        pa_simple* s = openStream(PA_STREAM_PLAYBACK, sink_, 480 * 4 * 2);
        if (!s) return;
        std::vector<std::int16_t> chunk(480 * 2);
        const std::size_t periodFrames = static_cast<std::size_t>(period_.count()) * kRate / 1000;
        std::size_t t = 0;
        int err = 0;
        while (!stop_) {
            for (std::size_t i = 0; i < 480; ++i, ++t) {
                const std::size_t inPeriod = t % periodFrames;
                std::int16_t v = 0;
                if (click_ && inPeriod < 240) {
                    v = static_cast<std::int16_t>(
                        0.8 * 32767 * std::sin(2 * std::numbers::pi * 1000 * inPeriod / kRate));
                }
                chunk[2 * i] = v;
                chunk[2 * i + 1] = v;
            }
            if (pa_simple_write(s, chunk.data(), chunk.size() * 2, &err) < 0) break;
        }
        pa_simple_free(s);
    }

    const char* sink_;
    bool click_;
    std::chrono::milliseconds period_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Wakes the draining thread when packets wait, like the window message.
class Poster : public remote_input::AudioDrainPoster {
public:
    bool canPost() const override { return true; }
    void postDrain() override {
        {
            std::lock_guard g(lock);
            posted = true;
        }
        cv.notify_one();
    }
    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock l(lock);
        const bool got = cv.wait_for(l, timeout, [this] { return posted; });
        posted = false;
        return got;
    }
    std::mutex lock;
    std::condition_variable cv;
    bool posted = false;
};

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t i =
        std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
    return v[i];
}

// The capture running alone for `seconds`, its packets drained and dropped;
// the share of one core the process used.
double captureCpu(int seconds, std::size_t& packets) {
    remote_input::PulseCaptureDevice device;
    remote_input::ThreadSleeper sleeper;
    Poster poster;
    AudioCapture capture(&device, sleeper, poster);
    capture.start();
    std::this_thread::sleep_for(1s);  // past opening the stream
    capture.drain();
    packets = 0;
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
        if (poster.wait(100ms)) packets += capture.drain().size();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double used = cpuSeconds() - cpu0;
    capture.stop();
    return 100.0 * used / wall;
}

}  // namespace

int main(int argc, char** argv) {
    int clicks = 60;
    int cpuSecondsEach = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--clicks")) clicks = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--cpu-seconds")) cpuSecondsEach = std::atoi(argv[i + 1]);
    }
    pellory::test::PrivatePulseServer server;
    if (!server.start()) {
        std::fprintf(stderr, "no PulseAudio: %s\n", server.error().c_str());
        return 77;
    }
    if (!server.pactl("load-module module-null-sink sink_name=sink_b")) {
        std::fprintf(stderr, "could not add sink_b\n");
        return 1;
    }
    // The client side plays into sink B; the capture follows the server's
    // default sink, which stays sink A.
    setenv("PULSE_SINK", "sink_b", 1);

    // --- Latency: click on sink A until heard on sink B.
    std::size_t heardClicks = 0;
    std::vector<double> latencies;
    {
        ClickPlayer keepB("sink_b", false);
        OnsetRecorder onA("sink_a.monitor");
        OnsetRecorder onB("sink_b.monitor");
        remote_input::PulseCaptureDevice device;
        remote_input::PulseRenderDevice render;
        remote_input::ThreadSleeper sleeper;
        Poster poster;
        AudioCapture capture(&device, sleeper, poster);
        AudioPlayer player(render);
        capture.start();
        std::this_thread::sleep_for(1s);
        ClickPlayer clicker("sink_a", true);
        const auto deadline = Clock::now() + std::chrono::seconds(clicks) * 2 + 30s;
        while (Clock::now() < deadline &&
               onB.onsets().size() < static_cast<std::size_t>(clicks) + 2) {
            if (!poster.wait(50ms)) continue;
            for (const auto& packet : capture.drain()) {
                auto frame = pellory::DesktopAudioCodec::tryDecodePacket(packet);
                if (!frame) continue;
                std::vector<std::uint8_t> pcm(frame->samples.size() * 2);
                std::memcpy(pcm.data(), frame->samples.data(), pcm.size());
                player.feed(pcm, frame->sampleRate, frame->channels);
            }
        }
        capture.stop();
        const auto a = onA.onsets();
        const auto b = onB.onsets();
        heardClicks = b.size();
        // Pair each click on A with the first onset on B after it, within a
        // second; the first two clicks warm the path up and are left out.
        std::size_t j = 0;
        for (std::size_t i = 2; i < a.size(); ++i) {
            while (j < b.size() && b[j] < a[i]) ++j;
            if (j == b.size()) break;
            const double ms = std::chrono::duration<double, std::milli>(b[j] - a[i]).count();
            if (ms < 1000) latencies.push_back(ms);
        }
        std::printf("clicks on A: %zu, onsets on B: %zu, paired: %zu\n", a.size(), b.size(),
                    latencies.size());
    }
    std::printf(
        "click A -> B: p50 %.1f ms, p95 %.1f ms, min %.1f, max %.1f (n = %zu; goal p50 <= 80, "
        "p95 <= 120)\n",
        percentile(latencies, 0.5), percentile(latencies, 0.95), percentile(latencies, 0.0),
        percentile(latencies, 1.0), latencies.size());
    (void)heardClicks;

    // --- CPU of the capture: silence, then noise from another process.
    std::size_t packets = 0;
    const double silent = captureCpu(cpuSecondsEach, packets);
    std::printf("capture CPU, silence: %.2f %% of a core (%zu packets)\n", silent, packets);

    const std::string noisePath = "/tmp/pellory-audio-bench-noise.raw";
    {
        // Band-limited random noise with a slow envelope, a stand-in for music.
        std::mt19937 rng(7);
        std::normal_distribution<double> n(0, 1);
        std::ofstream out(noisePath, std::ios::binary);
        double lp = 0;
        const std::size_t frames = static_cast<std::size_t>(cpuSecondsEach + 5) * kRate;
        for (std::size_t i = 0; i < frames; ++i) {
            lp = 0.9 * lp + 0.1 * n(rng);
            const double env = 0.6 + 0.4 * std::sin(2 * std::numbers::pi * i / kRate * 2);
            const auto v =
                static_cast<std::int16_t>(std::clamp(lp * env * 20000, -32767.0, 32767.0));
            out.write(reinterpret_cast<const char*>(&v), 2);
            out.write(reinterpret_cast<const char*>(&v), 2);
        }
    }
    pellory::test::ChildProcess::Options o;
    o.args = {"pacat",        "--raw", "--format=s16le", "--rate=48000",
              "--channels=2", "-d",    "sink_a",         noisePath};
    pellory::test::ChildProcess noise(o);
    std::this_thread::sleep_for(500ms);
    const double loud = captureCpu(cpuSecondsEach, packets);
    std::printf(
        "capture CPU, noise: %.2f %% of a core (%zu packets, %.0f per second; goal silence "
        "<= 1 %%, noise <= 5 %%)\n",
        loud, packets, packets / static_cast<double>(cpuSecondsEach));
    noise.stop(SIGTERM, 2000);
    std::remove(noisePath.c_str());
    return 0;
}
