// Desktop audio on a real PulseAudio daemon: loopback capture of what the
// default sink plays, through the plug-in's capture thread and encoder, and
// playback of fed PCM into the default sink. Sound is made and heard with
// the sound server's own simple API; audio is checked by its content.
#include <gtest/gtest.h>

#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/audio_capture.h"
#include "core/audio/audio_player.h"
#include "linux/pulse_capture_device.h"
#include "linux/pulse_render_device.h"
#include "private_pulse_server.h"
#include "services/audio/desktop_audio_codec.h"

namespace remote_input {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pellory::test::PrivatePulseServer;

constexpr int kRate = 48000;

// Relative power of `hz` in interleaved stereo (left channel), 1.0 for a
// pure tone: Goertzel over 10 ms windows (a whole number of cycles of the
// tones used here), so that a gap or a dropped block on a loaded machine
// only costs the window it falls in.
double toneFraction(const std::vector<std::int16_t>& stereo, double hz, int rate = kRate) {
    const std::size_t window = static_cast<std::size_t>(rate / 100);
    const double w = 2 * std::numbers::pi * hz / rate;
    const double coeff = 2 * std::cos(w);
    double tone = 0, total = 0;
    for (std::size_t start = 0; start + window <= stereo.size() / 2; start += window) {
        double s1 = 0, s2 = 0;
        for (std::size_t i = start; i < start + window; ++i) {
            const double x = stereo[2 * i];
            const double s0 = x + coeff * s1 - s2;
            s2 = s1;
            s1 = s0;
            total += x * x;
        }
        // A sine of amplitude a over n samples gives power (a n / 2)^2, so
        // 2 power / n = a^2 n / 2, its energy over the window.
        tone += 2 * (s1 * s1 + s2 * s2 - coeff * s1 * s2) / static_cast<double>(window);
    }
    return total > 0 ? tone / total : 0;
}

// Plays a 1 kHz tone (or silence) into a sink from its own thread until
// destroyed. The server paces the writes.
class TonePlayer {
public:
    TonePlayer(const char* sink, double amplitude, double hz = 1000) {
        thread_ = std::thread([this, sink, amplitude, hz] { run(sink, amplitude, hz); });
    }
    ~TonePlayer() {
        stop_ = true;
        thread_.join();
    }
    bool failed() const { return failed_; }

private:
    void run(const char* sink, double amplitude, double hz) {
        pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 2};
        pa_buffer_attr attr{static_cast<std::uint32_t>(-1), 3840 * 2,
                            static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                            static_cast<std::uint32_t>(-1)};
        int err = 0;
        pa_simple* s = pa_simple_new(nullptr, "test tone", PA_STREAM_PLAYBACK, sink, "tone", &spec,
                                     nullptr, &attr, &err);
        if (!s) {
            failed_ = true;
            return;
        }
        std::vector<std::int16_t> chunk(960 * 2);
        std::size_t t = 0;
        while (!stop_) {
            for (std::size_t i = 0; i < 960; ++i, ++t) {
                const auto v = static_cast<std::int16_t>(std::lround(
                    amplitude * 32767 * std::sin(2 * std::numbers::pi * hz * t / kRate)));
                chunk[2 * i] = v;
                chunk[2 * i + 1] = v;
            }
            if (pa_simple_write(s, chunk.data(), chunk.size() * 2, &err) < 0) break;
        }
        pa_simple_free(s);
    }

    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

// Records a source (a sink's monitor) from its own thread until destroyed.
class MonitorRecorder {
public:
    explicit MonitorRecorder(std::string source) : source_(std::move(source)) {
        thread_ = std::thread([this] { run(); });
    }
    ~MonitorRecorder() {
        stop_ = true;
        thread_.join();
    }
    std::vector<std::int16_t> samples() {
        std::lock_guard g(lock_);
        return samples_;
    }
    std::size_t frames() {
        std::lock_guard g(lock_);
        return samples_.size() / 2;
    }
    // Waits until at least `count` frames were recorded; on a loaded machine
    // the first data of a monitor can take seconds.
    bool waitForFrames(std::size_t count, std::chrono::seconds deadline = 30s) {
        const auto end = Clock::now() + deadline;
        while (frames() < count) {
            if (Clock::now() > end || ended_) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

private:
    void run() {
        pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 2};
        pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                            static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), 1920};
        int err = 0;
        pa_simple* s = pa_simple_new(nullptr, "test recorder", PA_STREAM_RECORD, source_.c_str(),
                                     "monitor", &spec, nullptr, &attr, &err);
        if (!s) {
            ended_ = true;
            return;
        }
        std::vector<std::int16_t> chunk(480 * 2);
        while (!stop_) {
            if (pa_simple_read(s, chunk.data(), chunk.size() * 2, &err) < 0) break;
            std::lock_guard g(lock_);
            samples_.insert(samples_.end(), chunk.begin(), chunk.end());
        }
        pa_simple_free(s);
        ended_ = true;
    }

    std::string source_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::mutex lock_;
    std::vector<std::int16_t> samples_;
    std::thread thread_;
};

class NullPoster : public AudioDrainPoster {
public:
    bool canPost() const override { return true; }
    void postDrain() override {}
};

struct ReceivedPacket {
    std::uint16_t sequence;
    std::vector<std::int16_t> samples;
    Clock::time_point at;
};

class PulseAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.start()) GTEST_SKIP() << "no PulseAudio: " << server.error();
    }
    void TearDown() override {
        capture.stop();
        player.close();
    }

    // Drains the capture like the platform thread, decoding each packet with
    // the client's decoder, until `done` holds or the deadline passes.
    bool collectUntil(const std::function<bool()>& done, std::chrono::seconds deadline = 30s) {
        const auto end = Clock::now() + deadline;
        while (Clock::now() < end) {
            for (const auto& p : capture.drain()) {
                auto frame = pellory::DesktopAudioCodec::tryDecodePacket(p);
                EXPECT_TRUE(frame) << "every packet decodes";
                if (!frame) continue;
                EXPECT_EQ(frame->sampleRate, 48000);
                EXPECT_EQ(frame->channels, 2);
                received.push_back({frame->sequence, std::move(frame->samples), Clock::now()});
            }
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Samples of the received packets from index `first` on.
    std::vector<std::int16_t> samplesFrom(std::size_t first) const {
        std::vector<std::int16_t> all;
        for (std::size_t i = first; i < received.size(); ++i) {
            all.insert(all.end(), received[i].samples.begin(), received[i].samples.end());
        }
        return all;
    }
    // Waits for at least `count` packets of the tone after `first`.
    bool tonePackets(std::size_t first, std::size_t count) {
        return collectUntil([&] { return received.size() >= first + count; });
    }

    PrivatePulseServer server;
    PulseCaptureDevice device;
    ThreadSleeper sleeper;
    NullPoster poster;
    AudioCapture capture{&device, sleeper, poster};
    PulseRenderDevice renderDevice;
    AudioPlayer player{renderDevice};
    std::vector<ReceivedPacket> received;
};

TEST_F(PulseAudioTest, ToneIsCapturedAsDecodablePacketsAndSilenceSendsNothing) {
    capture.start();
    // Silence from the start: the sink plays nothing, nothing is sent.
    collectUntil([] { return false; }, 1s);
    EXPECT_TRUE(received.empty()) << received.size() << " packets while silent";

    {
        TonePlayer tone("sink_a", 0.3);
        // 50 packets = 1 s of tone; the first ones may hold its onset.
        ASSERT_TRUE(tonePackets(0, 50)) << "only " << received.size() << " packets";
        ASSERT_FALSE(tone.failed());
    }
    EXPECT_EQ(received.front().sequence, 0);
    for (std::size_t i = 1; i < received.size(); ++i) {
        EXPECT_EQ(static_cast<std::uint16_t>(received[i].sequence - received[i - 1].sequence), 1)
            << "no packet lost while drained in time, at " << i;
    }
    // Skip the onset (the first 5 packets, 100 ms).
    const double fraction = toneFraction(samplesFrom(5), 1000);
    const double snrDb = 10 * std::log10(fraction / (1 - fraction));
    EXPECT_GT(snrDb, 20) << "1 kHz tone fraction " << fraction;
    std::printf("captured 1 kHz tone: %.1f dB above the rest\n", snrDb);
    EXPECT_LT(toneFraction(samplesFrom(5), 1500), 0.01);

    // After the tone stops the gate sends three quiet blocks, then nothing.
    collectUntil([] { return false; }, 2s);
    const std::size_t afterTone = received.size();
    collectUntil([] { return false; }, 2s);
    EXPECT_EQ(received.size(), afterTone) << "packets kept coming while the sink was silent";
    // The last packets sent are quiet.
    const auto& last = received.back().samples;
    int peak = 0;
    for (auto s : last) peak = std::max(peak, std::abs(static_cast<int>(s)));
    EXPECT_LT(peak, 200) << "the last packet sent is the quiet tail";
}

TEST_F(PulseAudioTest, StopAndStartAgainBeginsANewRun) {
    TonePlayer tone("sink_a", 0.3);
    capture.start();
    ASSERT_TRUE(tonePackets(0, 10));
    capture.stop();
    EXPECT_TRUE(capture.drain().empty()) << "stop drops what was queued";
    received.clear();
    capture.start();
    ASSERT_TRUE(tonePackets(0, 10));
    EXPECT_EQ(received.front().sequence, 0) << "a new run starts from sequence 0";
    EXPECT_GT(10 * std::log10(toneFraction(samplesFrom(3), 1000)), -1);
}

TEST_F(PulseAudioTest, CaptureResumesAfterTheDaemonRestarts) {
    capture.start();
    {
        TonePlayer tone("sink_a", 0.3);
        ASSERT_TRUE(tonePackets(0, 10));
    }
    server.stop();
    ASSERT_TRUE(server.start()) << server.error();
    // The capture thread retries every 500 ms until the new daemon answers.
    collectUntil([] { return false; }, 1s);
    const std::size_t before = received.size();
    const std::uint16_t lastSequence = received.back().sequence;
    TonePlayer tone("sink_a", 0.3);
    ASSERT_TRUE(tonePackets(before, 25)) << "no packets after the restart";
    EXPECT_EQ(static_cast<std::uint16_t>(received[before].sequence - lastSequence), 1)
        << "the run's sequence continues across the reopening";
    const double fraction = toneFraction(samplesFrom(before + 5), 1000);
    EXPECT_GT(fraction, 0.99);
}

TEST_F(PulseAudioTest, CaptureFollowsANewDefaultSink) {
    capture.start();
    ASSERT_TRUE(server.pactl("load-module module-null-sink sink_name=sink_b"));
    ASSERT_TRUE(server.pactl("set-default-sink sink_b"));
    // The old default keeps playing a tone that must no longer be captured.
    TonePlayer old("sink_a", 0.3, 1500);
    std::this_thread::sleep_for(1500ms);
    collectUntil([] { return false; }, 1s);
    const std::size_t before = received.size();
    TonePlayer tone("sink_b", 0.3);
    ASSERT_TRUE(tonePackets(before, 25));
    const auto samples = samplesFrom(before + 5);
    EXPECT_GT(toneFraction(samples, 1000), 0.99) << "captured from the new default";
    EXPECT_LT(toneFraction(samples, 1500), 0.01) << "not from the old one";
}

// The default sink goes away while captured: the stream fails and the
// capture opens one on the sink the server falls back to.
TEST_F(PulseAudioTest, CaptureMovesOnWhenTheDefaultSinkIsRemoved) {
    const auto module = server.pactlOutput("load-module module-null-sink sink_name=sink_b");
    ASSERT_TRUE(module);
    ASSERT_TRUE(server.pactl("set-default-sink sink_b"));
    capture.start();
    {
        TonePlayer tone("sink_b", 0.3, 1500);
        ASSERT_TRUE(tonePackets(0, 10));
    }
    ASSERT_TRUE(server.pactl("unload-module " + *module));
    collectUntil([] { return false; }, 1s);
    const std::size_t before = received.size();
    TonePlayer tone("sink_a", 0.3);
    ASSERT_TRUE(tonePackets(before, 25)) << "no packets from the remaining sink";
    EXPECT_GT(toneFraction(samplesFrom(before + 5), 1000), 0.99);
}

// Fed PCM is heard on the default sink's monitor.
TEST_F(PulseAudioTest, FedPcmIsHeardOnTheMonitor) {
    // Without a low-latency stream on the sink its monitor hands out data in
    // blocks of up to two seconds; silence keeps it short.
    TonePlayer keepAlive("sink_a", 0.0);
    MonitorRecorder recorder("sink_a.monitor");
    ASSERT_TRUE(recorder.waitForFrames(kRate / 5)) << "the monitor delivers nothing";
    const std::size_t before = recorder.frames();

    // 1.5 s of a 1 kHz tone at 24 kHz mono, fed in 20 ms calls at the pace
    // a receiver gets them.
    std::vector<std::uint8_t> chunk(480 * 2);
    std::size_t t = 0;
    auto next = Clock::now();
    for (int call = 0; call < 75; ++call) {
        for (std::size_t i = 0; i < 480; ++i, ++t) {
            const auto v = static_cast<std::int16_t>(
                std::lround(0.3 * 32767 * std::sin(2 * std::numbers::pi * 1000 * t / 24000)));
            chunk[2 * i] = static_cast<std::uint8_t>(v & 0xff);
            chunk[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
        }
        player.feed(chunk, 24000, 1);
        next += 20ms;
        std::this_thread::sleep_until(next);
    }
    EXPECT_TRUE(player.isOpen());
    // Recorded until well after the last call could have been played.
    ASSERT_TRUE(recorder.waitForFrames(recorder.frames() + kRate));
    const auto heard = recorder.samples();
    // One second from where the tone is first heard (the recorder also heard
    // silence before it).
    std::size_t onset = 2 * before;
    while (onset < heard.size() && std::abs(heard[onset]) <= 1000) onset += 2;
    ASSERT_GE(heard.size(), onset + 2 * kRate) << "less than a second of the tone was heard";
    const std::vector<std::int16_t> loud(
        heard.begin() + static_cast<std::ptrdiff_t>(onset),
        heard.begin() + static_cast<std::ptrdiff_t>(onset + 2 * kRate));
    EXPECT_GT(toneFraction(loud, 1000), 0.95);
}

// A flood of 4 s of PCM in one burst of calls plays only what fits in
// about 110 ms of queue (plus one call), not 4 s; the calls do not wait.
TEST_F(PulseAudioTest, FloodIsCappedToAboutOneHundredTenMilliseconds) {
    // Without a low-latency stream on the sink its monitor hands out data in
    // blocks of up to two seconds; silence keeps it short.
    TonePlayer keepAlive("sink_a", 0.0);
    MonitorRecorder recorder("sink_a.monitor");
    ASSERT_TRUE(recorder.waitForFrames(kRate / 5)) << "the monitor delivers nothing";

    std::vector<std::uint8_t> chunk(960 * 4);
    for (std::size_t i = 0; i < 960; ++i) {
        const auto v = static_cast<std::int16_t>(
            std::lround(0.3 * 32767 * std::sin(2 * std::numbers::pi * 1000 * i / kRate)));
        for (int c = 0; c < 2; ++c) {
            chunk[4 * i + 2 * c] = static_cast<std::uint8_t>(v & 0xff);
            chunk[4 * i + 2 * c + 1] =
                static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
        }
    }
    std::uint32_t mostQueued = 0;
    for (int call = 0; call < 200; ++call) {
        player.feed(chunk, kRate, 2);
        mostQueued = std::max(mostQueued, player.queuedFrames().value_or(0));
    }
    // 110 ms plus the one call that crossed the line.
    EXPECT_LE(mostQueued, 5280u + 960u);
    EXPECT_GT(mostQueued, 960u) << "the stream queued more than a call";
    // Ten seconds in one call: more than the stream holds, dropped whole.
    player.feed(std::vector<std::uint8_t>(kRate * 10 * 4, 0x40), kRate, 2);
    // Bad calls are ignored and leave the stream as it is.
    player.feed(std::vector<std::uint8_t>(3, 0x40), kRate, 2);
    player.feed(std::vector<std::uint8_t>(3841, 0x40), 7999, 2);
    player.feed(std::vector<std::uint8_t>(3840, 0x40), kRate, 3);
    EXPECT_TRUE(player.isOpen());
    EXPECT_EQ(player.sampleRate(), 48000u);

    ASSERT_TRUE(recorder.waitForFrames(recorder.frames() + 3 * kRate / 2));
    const auto heard = recorder.samples();
    std::size_t loudFrames = 0;
    for (std::size_t i = 0; i < heard.size(); i += 2) {
        if (std::abs(heard[i]) > 1000) ++loudFrames;
    }
    const double loudMs = loudFrames * 1000.0 / kRate;
    std::printf("flood of 4 s: %.0f ms heard, at most %u frames queued, buffer %u frames\n", loudMs,
                mostQueued, player.bufferFrames());
    EXPECT_GT(loudMs, 20) << "some of the flood is played";
    // 110 ms queued plus the call that crossed the line plus a sink period.
    EXPECT_LT(loudMs, 250) << "the flood was queued instead of dropped";
}

}  // namespace
}  // namespace remote_input
