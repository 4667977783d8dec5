// Desktop audio from a host desk to a client desk: two processes, the real
// signaling server on loopback, real webrtcbin peers, and the real host agent
// plug-in in both desks. Each desk has a PulseAudio daemon of its own whose
// only sink is a null sink, as a machine with one sound card has, so what the
// client plays cannot be mistaken for what the host captures. A tone played
// into the host's sink must come out of the client's sink at its pitch.
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desk_runner.h"
#include "private_pulse_server.h"
#include "signal_server_process.h"
#include "xvfb_display.h"

namespace pellory::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Event = DeskRunner::Event;

constexpr const char* kHostId = "222222222";
constexpr const char* kClientId = "111111111";
constexpr const char* kPassword = "listen to the host";

constexpr int kRate = 48000;
constexpr int kChannels = 2;
// Not a whole fraction of the rate or of the codec's blocks, so that a
// wrong sample rate anywhere on the path (44.1 kHz taken for 48 kHz moves
// it by 8 %) or a dropped or doubled half of the blocks shows as a wrong
// pitch.
constexpr double kToneHz = 880.0;
constexpr double kToneAmplitude = 0.5 * 32767;
// What is measured: the last half second the client's sink played.
constexpr std::size_t kWindowFrames = kRate / 2;

// A stream on one PulseAudio server, freed with it.
struct SimpleStreamDeleter {
    void operator()(pa_simple* s) const { pa_simple_free(s); }
};
using SimpleStream = std::unique_ptr<pa_simple, SimpleStreamDeleter>;

SimpleStream openStream(const std::string& server, pa_stream_direction_t direction,
                        const char* device, const char* name, std::string& error) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, kChannels};
    // 10 ms fragments: the recorder sees what was played within a few blocks
    // instead of waiting for the server's default of seconds.
    const std::uint32_t fragment = kRate / 100 * kChannels * sizeof(std::int16_t);
    pa_buffer_attr attr{};
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = 4 * fragment;
    attr.prebuf = std::uint32_t(-1);
    attr.minreq = std::uint32_t(-1);
    attr.fragsize = fragment;
    int err = 0;
    SimpleStream stream(pa_simple_new(server.c_str(), "pellory-test", direction, device, name,
                                      &spec, nullptr, &attr, &err));
    if (!stream) error = std::string(name) + ": " + pa_strerror(err);
    return stream;
}

// Plays a steady sine into one sink until destroyed, as the stream takes it
// (the server's clock paces the writes).
class TonePlayer {
public:
    TonePlayer(const std::string& server, const char* sink, double hz)
        : stream_(openStream(server, PA_STREAM_PLAYBACK, sink, "tone", error_)) {
        if (!stream_) return;
        thread_ = std::thread([this, hz] {
            std::vector<std::int16_t> block(kRate / 100 * kChannels);
            const double step = 2 * std::numbers::pi * hz / kRate;
            std::int64_t n = 0;
            while (!stop_.load()) {
                for (std::size_t i = 0; i < block.size(); i += kChannels, ++n) {
                    const auto v =
                        std::int16_t(std::lround(kToneAmplitude * std::sin(step * double(n))));
                    for (int c = 0; c < kChannels; ++c) block[i + std::size_t(c)] = v;
                }
                int err = 0;
                if (pa_simple_write(stream_.get(), block.data(), block.size() * sizeof(block[0]),
                                    &err) < 0) {
                    return;
                }
            }
        });
    }
    ~TonePlayer() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return stream_ != nullptr; }
    const std::string& error() const { return error_; }

private:
    std::string error_;
    SimpleStream stream_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Records the left channel of one source (a sink's monitor) until
// destroyed. A null sink's monitor runs on the server's clock whether or not
// anything plays, so each read returns within a fragment.
class Recorder {
public:
    Recorder(const std::string& server, const char* source)
        : stream_(openStream(server, PA_STREAM_RECORD, source, "recorder", error_)) {
        if (!stream_) return;
        thread_ = std::thread([this] {
            std::vector<std::int16_t> block(kRate / 100 * kChannels);
            while (!stop_.load()) {
                int err = 0;
                if (pa_simple_read(stream_.get(), block.data(), block.size() * sizeof(block[0]),
                                   &err) < 0) {
                    return;
                }
                std::lock_guard lock(lock_);
                for (std::size_t i = 0; i < block.size(); i += kChannels) left_.push_back(block[i]);
            }
        });
    }
    ~Recorder() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return stream_ != nullptr; }
    const std::string& error() const { return error_; }

    // The last `frames` frames recorded; fewer while there are not as many.
    std::vector<std::int16_t> last(std::size_t frames) {
        std::lock_guard lock(lock_);
        const std::size_t from = left_.size() > frames ? left_.size() - frames : 0;
        return {left_.begin() + std::ptrdiff_t(from), left_.end()};
    }

private:
    std::string error_;
    SimpleStream stream_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::int16_t> left_;
    std::thread thread_;
};

double rms(const std::vector<std::int16_t>& samples) {
    double sum = 0;
    for (std::int16_t s : samples) sum += double(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
}

// The dominant frequency by counting cycles: a cycle is a rise through
// +threshold after a fall through -threshold (the hysteresis keeps codec
// noise around zero from counting as crossings), timed from the first such
// rise to the last. None when fewer than two cycles were seen.
std::optional<double> cycleFrequency(const std::vector<std::int16_t>& samples, double threshold) {
    bool low = false;
    std::optional<std::size_t> first;
    std::size_t last = 0;
    int rises = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] < -threshold) {
            low = true;
        } else if (low && samples[i] > threshold) {
            low = false;
            if (!first) first = i;
            last = i;
            ++rises;
        }
    }
    if (rises < 3) return std::nullopt;
    return double(rises - 1) * kRate / double(last - *first);
}

// The share of the signal's power at `hz` (1.0 for a pure tone), by a
// Goertzel filter over 25 ms windows (a whole number of cycles of the tone,
// so none of it leaks out of its bin) so that a gap only costs its window.
double toneShare(const std::vector<std::int16_t>& samples, double hz) {
    const std::size_t window = kRate / 40;
    const double coeff = 2 * std::cos(2 * std::numbers::pi * hz / kRate);
    double tone = 0, total = 0;
    for (std::size_t start = 0; start + window <= samples.size(); start += window) {
        double s1 = 0, s2 = 0;
        for (std::size_t i = start; i < start + window; ++i) {
            const double x = samples[i];
            const double s0 = x + coeff * s1 - s2;
            s2 = s1;
            s1 = s0;
            total += x * x;
        }
        tone += 2 * (s1 * s1 + s2 * s2 - coeff * s1 * s2) / double(window);
    }
    return total > 0 ? tone / total : 0;
}

class TwoDeskAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.error();
        ASSERT_TRUE(display.ok()) << display.error();
        ASSERT_TRUE(dirs.isValid());
        if (!hostPulse.start() || !clientPulse.start()) {
            GTEST_SKIP() << "no PulseAudio: " << hostPulse.error() << " " << clientPulse.error();
        }
    }

    std::unique_ptr<DeskRunner> startDesk(const std::string& id, const std::string& name,
                                          bool isHost, const PrivatePulseServer& pulse) {
        const std::string dir = dirs.path().toStdString() + "/" + id;
        QDir().mkpath(QString::fromStdString(dir + "/state"));
        DeskRunner::Options options;
        options.id = id;
        options.name = name;
        options.signalUrl = server.wsUrl();
        options.dir = dir;
        if (isHost) options.unattended = kPassword;
        // Both desks carry the host agent: the host captures through it and
        // the client plays through it.
        options.hostAgent = true;
        options.display = display.name();
        options.env = {{"XDG_STATE_HOME", dir + "/state"},
                       {"PULSE_SERVER", pulse.address()},
                       {"PULSE_COOKIE", pulse.cookiePath()}};
        auto desk = std::make_unique<DeskRunner>(options);
        EXPECT_GE(desk->waitFor([](const Event& e) { return e.value("ev", "") == "ready"; }, 20000),
                  0)
            << name << " did not register\n"
            << desk->dump();
        return desk;
    }

    SignalServerProcess server;
    XvfbDisplay display{XvfbDisplay::Options{640, 480, 24, {"-noreset"}}};
    QTemporaryDir dirs;
    PrivatePulseServer hostPulse{PrivatePulseServer::Reach::ownClientsOnly};
    PrivatePulseServer clientPulse{PrivatePulseServer::Reach::ownClientsOnly};
};

TEST_F(TwoDeskAudioTest, ToneOnTheHostsSinkIsHeardOnTheClientsSinkAtItsPitch) {
    Recorder heard(clientPulse.address(), "sink_a.monitor");
    ASSERT_TRUE(heard.ok()) << heard.error();

    auto host = startDesk(kHostId, "Host Desk", true, hostPulse);
    auto client = startDesk(kClientId, "Client Desk", false, clientPulse);
    ASSERT_TRUE(host && client);
    client->send(std::string("connect ") + kHostId + " " + kPassword);
    ASSERT_GE(client->waitForPhase("connected", 30000), 0) << client->dump();
    ASSERT_GE(host->waitForPhase("connected", 10000), 0) << host->dump();
    // The host starts capturing when "pel-audio" opens.
    ASSERT_GE(host->waitFor(
                  [](const Event& e) {
                      return e.value("ev", "") == "hostcall" &&
                             e.value("method", "") == "startAudioCapture";
                  },
                  20000),
              0)
        << host->dump();

    TonePlayer tone(hostPulse.address(), "sink_a", kToneHz);
    ASSERT_TRUE(tone.ok()) << tone.error();

    // The tone plays until it is heard. Before the first packet leaves, the
    // host's record stream on its sink's monitor has to connect and fill its
    // first fragment, and the client's playback stream has to open and
    // prebuffer; each is well under a second on an idle machine but several
    // on one whose cores are busy with builds. Waiting until the whole last
    // half second is loud means the measurement never straddles the onset.
    // The bound is generous because a wait that ends in success ends as soon
    // as the client hears it; only a fault waits it out.
    const auto deadline = Clock::now() + 60s;
    std::vector<std::int16_t> window;
    while (Clock::now() < deadline) {
        client->poll();
        window = heard.last(kWindowFrames);
        if (window.size() == kWindowFrames &&
            rms(window) > kToneAmplitude / std::numbers::sqrt2 / 4) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    const double level = rms(window);
    ASSERT_GT(level, kToneAmplitude / std::numbers::sqrt2 / 4)
        << "the client's sink stayed quiet (rms " << level << ")\n--- the host's record streams:\n"
        << hostPulse.pactlOutput("list short source-outputs").value_or("(pactl failed)")
        << "\n--- host:\n"
        << host->dump() << "\n--- client:\n"
        << client->dump();

    const std::optional<double> pitch = cycleFrequency(window, level / 4);
    ASSERT_TRUE(pitch) << "no cycles in what the client played (rms " << level << ")";
    RecordProperty("pitch_hz", std::to_string(*pitch));
    RecordProperty("tone_share", std::to_string(toneShare(window, kToneHz)));
    EXPECT_NEAR(*pitch, kToneHz, kToneHz * 0.02) << "rms " << level;
    // The tone dominates: no noise, distortion or gaps worth speaking of.
    EXPECT_GT(toneShare(window, kToneHz), 0.8);
}

}  // namespace
}  // namespace pellory::test
