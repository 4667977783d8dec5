// The capture thread's algorithm over a scripted device: format conversion,
// the packets it produces, the silence gate across packets, retries and
// reopening; then the queue and its hand-over to the platform thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <thread>

#include "core/audio/audio_capture.h"
#include "core/audio/capture_accumulator.h"
#include "core/audio/capture_loop.h"
#include "fake_audio_devices.h"
#include "services/audio/desktop_audio_codec.h"

namespace remote_input {
namespace {

using test::FakeCaptureDevice;
using test::FakeSleeper;
using test::ScriptedStream;
using Kind = CaptureFormat::SampleKind;
using Packet = AudioPacketEncoder::Packet;

constexpr std::array<int, 16> kImaIndexTable = {-1, -1, -1, -1, 2, 4, 6, 8,
                                                -1, -1, -1, -1, 2, 4, 6, 8};

// The value a source frame has after conversion, computed here from the
// rule (float: clamp, times 32767, toward zero), not by the code under test.
struct SourceSignal {
    CaptureFormat format;
    double hz = 1000;
    double amplitude = 0.5;

    double value(std::size_t frame, int channel) const {
        // The right channel is shifted so that left and right differ.
        const double phase =
            2 * std::numbers::pi * hz * static_cast<double>(frame) / format.sampleRate;
        return amplitude * std::sin(phase + (channel == 1 ? 1.0 : 0.0));
    }
    std::int16_t converted(std::size_t frame, int channel) const {
        if (format.channels == 1) channel = 0;
        switch (format.kind) {
            case Kind::Float32:
                return static_cast<std::int16_t>(static_cast<float>(value(frame, channel)) *
                                                 32767.0f);
            case Kind::Int16:
                return static_cast<std::int16_t>(std::lround(value(frame, channel) * 32767));
            case Kind::Other:
                return 0;
        }
        return 0;
    }
    // Raw bytes of `frames` frames from `first`, in the source format.
    std::vector<std::uint8_t> bytes(std::size_t first, std::size_t frames) const {
        std::vector<std::uint8_t> out(frames * format.bytesPerFrame());
        std::uint8_t* at = out.data();
        for (std::size_t f = first; f < first + frames; ++f) {
            for (int c = 0; c < format.channels; ++c) {
                if (format.kind == Kind::Float32) {
                    const float v = static_cast<float>(value(f, c));
                    std::memcpy(at, &v, 4);
                } else if (format.kind == Kind::Int16) {
                    const auto v = static_cast<std::int16_t>(std::lround(value(f, c) * 32767));
                    std::memcpy(at, &v, 2);
                } else {
                    std::memset(at, 0x55, format.bitsPerSample / 8);
                }
                at += format.bitsPerSample / 8;
            }
        }
        return out;
    }
};

ScriptedStream tenMsPackets(const SourceSignal& signal, int packets) {
    ScriptedStream s;
    s.format = signal.format;
    const std::size_t per = static_cast<std::size_t>(signal.format.sampleRate) / 100;
    for (int i = 0; i < packets; ++i) {
        s.packets.push_back({signal.bytes(per * i, per), per, false, i == 0 ? 2 : 0});
    }
    return s;
}

// Runs the loop over the device's script until it is exhausted.
std::vector<Packet> runLoop(FakeCaptureDevice& device, FakeSleeper& sleeper) {
    std::atomic<bool> capturing{true};
    device.onExhausted = [&capturing] { capturing = false; };
    std::vector<Packet> sent;
    CaptureLoop loop(device, sleeper, capturing, [&sent](const Packet& p) { sent.push_back(p); });
    loop.run();
    return sent;
}

int readU16(const Packet& p, int at) { return p[at] | (p[at + 1] << 8); }
int readI16(const Packet& p, int at) { return static_cast<std::int16_t>(readU16(p, at)); }

struct FormatCase {
    const char* name;
    CaptureFormat format;
};

class CaptureFormats : public ::testing::TestWithParam<FormatCase> {};

// 100 ms of a 1 kHz tone in 10 ms device packets, in each mix format, gives
// five packets whose headers are exact, whose encoder state runs on from
// one packet to the next, and whose audio is the tone taken by stepping
// through the source at rate / 48000.
TEST_P(CaptureFormats, ToneBecomesExactPacketStream) {
    const FormatCase& c = GetParam();
    SourceSignal signal{c.format};
    FakeCaptureDevice device;
    device.script.push_back(tenMsPackets(signal, 10));
    FakeSleeper sleeper;
    const std::vector<Packet> sent = runLoop(device, sleeper);

    ASSERT_EQ(sent.size(), 5u) << "100 ms make five 20 ms packets";
    std::vector<std::int16_t> decoded;
    int leftIndex = 0, rightIndex = 0, leftPredictor = 0, rightPredictor = 0;
    for (std::size_t n = 0; n < sent.size(); ++n) {
        const Packet& p = sent[n];
        SCOPED_TRACE("packet " + std::to_string(n));
        EXPECT_EQ(p[0], 0x50);
        EXPECT_EQ(p[1], 0x41);
        EXPECT_EQ(readU16(p, 2), static_cast<int>(n));
        EXPECT_EQ(readU16(p, 4), 48000);
        EXPECT_EQ(p[6], 2);
        EXPECT_EQ(p[7], 1);
        EXPECT_EQ(readU16(p, 8), 960);
        // The state the previous packet ended in (zero before the first).
        EXPECT_EQ(readI16(p, 10), leftPredictor);
        EXPECT_EQ(p[12], leftIndex);
        EXPECT_EQ(p[13], rightIndex);
        EXPECT_EQ(readI16(p, 14), rightPredictor);
        auto frame = pellory::DesktopAudioCodec::tryDecodePacket(p);
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->samples.size(), 1920u);
        decoded.insert(decoded.end(), frame->samples.begin(), frame->samples.end());
        leftPredictor = frame->samples[1918];
        rightPredictor = frame->samples[1919];
        for (std::size_t i = 0; i < 960; ++i) {
            leftIndex = std::clamp(leftIndex + kImaIndexTable[p[16 + i] & 15], 0, 88);
            rightIndex = std::clamp(rightIndex + kImaIndexTable[p[16 + i] >> 4], 0, 88);
        }
    }
    if (c.format.kind == Kind::Other) {
        // An unsupported sample type is silence; a silent tone is not sent.
        return;
    }
    // Output frame k is source frame ⌊k · rate / 48000⌋ (one frame of slack
    // for the rounding of the running position).
    const double step = c.format.sampleRate / 48000.0;
    double noise = 0, power = 0;
    for (std::size_t k = 0; k < decoded.size() / 2; ++k) {
        const auto source = static_cast<std::size_t>(std::floor(k * step));
        for (int ch = 0; ch < 2; ++ch) {
            const double expected = signal.converted(source, ch);
            const double error = decoded[2 * k + ch] - expected;
            noise += error * error;
            power += expected * expected;
        }
    }
    const double snrDb = 10 * std::log10(power / noise);
    EXPECT_GT(snrDb, 20) << "the decoded tone follows the stepped source";
    if (c.format.channels == 1) {
        for (std::size_t k = 0; k < decoded.size() / 2; ++k) {
            ASSERT_EQ(decoded[2 * k], decoded[2 * k + 1]) << "mono is copied to both channels";
        }
    }
}

CaptureFormat mix(int channels, int rate, Kind kind, int bits) {
    return CaptureFormat{false, channels, rate, kind, bits};
}

INSTANTIATE_TEST_SUITE_P(
    Mix, CaptureFormats,
    ::testing::Values(FormatCase{"Direct48kStereo16", CaptureFormat{}},
                      FormatCase{"Float48kStereo", mix(2, 48000, Kind::Float32, 32)},
                      FormatCase{"Float44k1Stereo", mix(2, 44100, Kind::Float32, 32)},
                      FormatCase{"Pcm16_44k1Stereo", mix(2, 44100, Kind::Int16, 16)},
                      FormatCase{"Float48kMono", mix(1, 48000, Kind::Float32, 32)},
                      FormatCase{"Pcm16_44k1Mono", mix(1, 44100, Kind::Int16, 16)},
                      FormatCase{"Float96k6Channels", mix(6, 96000, Kind::Float32, 32)}),
    [](const auto& info) { return std::string(info.param.name); });

// Everything in an unsupported sample type (24-bit here) converts to 0, so
// nothing is sent: the gate sees silence from the start.
TEST(CaptureLoop, UnsupportedSampleTypeIsSilence) {
    SourceSignal signal{mix(2, 48000, Kind::Other, 24)};
    FakeCaptureDevice device;
    device.script.push_back(tenMsPackets(signal, 10));
    FakeSleeper sleeper;
    EXPECT_TRUE(runLoop(device, sleeper).empty());
}

// 44.1 kHz source packets: the fractional position is carried from one
// packet into the next, so the output has rate-converted length overall
// (10 ms packets of 441 frames give 480 frames each on average), also for
// packet sizes that do not divide evenly.
TEST(CaptureAccumulator, FractionalPositionIsCarriedBetweenPackets) {
    struct Case {
        std::size_t packetFrames;
        int packets;
        std::size_t expectedFrames;  // ⌈packets · packetFrames · 48000 / 44100⌉
    };
    for (const Case c : {Case{441, 100, 48000}, Case{100, 100, 10885}, Case{7, 630, 4800}}) {
        SourceSignal signal{mix(2, 44100, Kind::Float32, 32)};
        CaptureAccumulator buffer(signal.format);
        for (int i = 0; i < c.packets; ++i) {
            const auto bytes = signal.bytes(c.packetFrames * i, c.packetFrames);
            buffer.append(CapturedPacket{bytes.data(), c.packetFrames, false});
        }
        EXPECT_NEAR(static_cast<double>(buffer.framesWaiting()), c.expectedFrames, 1)
            << c.packetFrames << "-frame packets";
    }
}

// Silent packets (flag or no data) are zeros; with sound around them the
// gate sends three quiet blocks, drops from the fourth, restarts the
// encoder and continues the sequence without a gap.
TEST(CaptureLoop, SilenceGateAcrossDevicePackets) {
    SourceSignal signal{CaptureFormat{}};
    ScriptedStream s;
    auto block = [&](bool sound, bool flagOnly) {
        ScriptedStream::Packet p;
        p.frames = 960;
        if (sound) {
            p.bytes = signal.bytes(0, 960);
        } else if (flagOnly) {
            p.bytes = signal.bytes(0, 960);  // data present but flagged silent
            p.silent = true;
        }
        s.packets.push_back(p);
    };
    block(false, false);  // silence at the start: not sent
    block(true, false);   // seq 0
    block(true, false);   // seq 1
    block(false, true);   // seq 2 (quiet 1)
    block(false, false);  // seq 3 (quiet 2)
    block(false, true);   // seq 4 (quiet 3)
    block(false, false);  // dropped
    block(false, true);   // dropped
    block(true, false);   // seq 5, fresh encoder
    FakeCaptureDevice device;
    device.script.push_back(s);
    FakeSleeper sleeper;
    const auto sent = runLoop(device, sleeper);
    ASSERT_EQ(sent.size(), 6u);
    for (int n = 0; n < 6; ++n) EXPECT_EQ(readU16(sent[n], 2), n);
    EXPECT_NE(readI16(sent[1], 10), 0) << "state runs on between sent packets";
    EXPECT_TRUE(std::all_of(sent[5].begin() + 10, sent[5].begin() + 16, [](auto b) {
        return b == 0;
    })) << "after the gate closed the encoder starts afresh";
    auto quiet = pellory::DesktopAudioCodec::tryDecodePacket(sent[3]);
    ASSERT_TRUE(quiet);
}

// A stream that fails is reopened at once; the packet sequence and encoder
// state continue across the reopening. Opens that fail wait 500 ms in 50 ms
// steps before the next attempt. No data waiting polls every 4 ms.
TEST(CaptureLoop, RetriesAndReopensWithoutLosingState) {
    SourceSignal signal{CaptureFormat{}};
    FakeCaptureDevice device;
    device.script.push_back(std::nullopt);
    device.script.push_back(std::nullopt);
    device.script.push_back(tenMsPackets(signal, 4));  // two packets, then fails
    ScriptedStream second = tenMsPackets(signal, 4);
    device.script.push_back(second);
    FakeSleeper sleeper;
    const auto sent = runLoop(device, sleeper);

    ASSERT_EQ(sent.size(), 4u);
    for (int n = 0; n < 4; ++n) EXPECT_EQ(readU16(sent[n], 2), n);
    EXPECT_NE(readI16(sent[2], 10) | sent[2][12], 0)
        << "the first packet after reopening continues the encoder state";
    EXPECT_EQ(device.opens.load(), 5)
        << "two failed opens, two streams, then the end of the script";
    EXPECT_EQ(device.threadsStarted.load(), 1);
    EXPECT_EQ(device.threadsEnded.load(), 1);

    std::vector<std::chrono::milliseconds> expected;
    for (int i = 0; i < 20; ++i) expected.push_back(std::chrono::milliseconds(50));
    // Each stream reports "nothing waiting" twice before its first packet.
    for (int i = 0; i < 4; ++i) expected.push_back(std::chrono::milliseconds(4));
    // The last failed open: the script's end clears the flag, so no wait.
    EXPECT_EQ(sleeper.sleeps, expected);
}

// A stop during the wait between attempts ends the wait at the next step.
TEST(CaptureLoop, StopEndsTheRetryWaitEarly) {
    FakeCaptureDevice device;
    for (int i = 0; i < 100; ++i) device.script.push_back(std::nullopt);
    std::atomic<bool> capturing{true};
    FakeSleeper sleeper;
    sleeper.onSleep = [&](auto) {
        if (sleeper.sleeps.size() == 13) capturing = false;
    };
    CaptureLoop loop(device, sleeper, capturing, [](const Packet&) {});
    loop.run();
    EXPECT_EQ(device.opens.load(), 2);
    EXPECT_EQ(sleeper.sleeps.size(), 13u);
}

// The queue and hand-over, with a real capture thread over a device that
// sends a fixed number of loud packets and then waits.
class CountingPoster : public AudioDrainPoster {
public:
    std::atomic<bool> known{true};
    std::atomic<int> posts{0};
    bool canPost() const override { return known.load(); }
    void postDrain() override { ++posts; }
};

class AudioCaptureThread : public ::testing::Test {
protected:
    // `count` 20 ms blocks of sound, then nothing more: the stream idles
    // until stopped. The first idle poll comes after the last block went
    // through the encoder into the queue.
    void scriptBlocks(int count) {
        SourceSignal signal{CaptureFormat{}};
        ScriptedStream s;
        for (int i = 0; i < count; ++i) s.packets.push_back({signal.bytes(960 * i, 960), 960});
        s.packets.push_back({{}, 0, true, 1 << 30});
        device.script.push_back(s);
    }
    bool waitFor(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    FakeCaptureDevice device;
    ThreadSleeper sleeper;
    CountingPoster poster;
};

TEST_F(AudioCaptureThread, PlatformThreadBehindGetsTheNewestEightAfterOnePost) {
    scriptBlocks(20);
    AudioCapture capture(&device, sleeper, poster);
    capture.start();
    capture.start();
    ASSERT_TRUE(waitFor([&] { return device.idlePolls.load() > 0; }));
    EXPECT_EQ(device.threadsStarted.load(), 1) << "a second start does not start another thread";
    EXPECT_EQ(poster.posts.load(), 1) << "one drain request outstanding at a time";
    const auto packets = capture.drain();
    ASSERT_EQ(packets.size(), AudioPacketQueue::kCapacity);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(readU16(packets[i], 2), static_cast<int>(12 + i)) << "the oldest were lost";
    }
    EXPECT_TRUE(capture.drain().empty());
    capture.stop();
    EXPECT_FALSE(capture.capturing());
    EXPECT_EQ(device.threadsEnded.load(), 1);
}

TEST_F(AudioCaptureThread, StopDropsQueuedPacketsAndStartBeginsAFreshRun) {
    scriptBlocks(3);
    scriptBlocks(2);
    AudioCapture capture(&device, sleeper, poster);
    capture.start();
    ASSERT_TRUE(waitFor([&] { return device.idlePolls.load() > 0; }));
    capture.stop();
    EXPECT_TRUE(capture.drain().empty()) << "stop drops what was queued";

    const int polls = device.idlePolls.load();
    capture.start();
    ASSERT_TRUE(waitFor([&] { return device.idlePolls.load() > polls; }));
    const auto packets = capture.drain();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(readU16(packets[0], 2), 0) << "a new run starts from sequence 0";
    EXPECT_EQ(poster.posts.load(), 2) << "stop cleared the outstanding request";
    capture.stop();
}

TEST_F(AudioCaptureThread, NothingIsPostedBeforeTheWindowIsKnown) {
    scriptBlocks(2);
    poster.known = false;
    AudioCapture capture(&device, sleeper, poster);
    capture.start();
    ASSERT_TRUE(waitFor([&] { return device.idlePolls.load() > 0; }));
    EXPECT_EQ(poster.posts.load(), 0);
    EXPECT_EQ(capture.drain().size(), 2u) << "packets still wait for a drain";
    capture.stop();
}

}  // namespace
}  // namespace remote_input
