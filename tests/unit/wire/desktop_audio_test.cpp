/*
 * Exercises the desktop audio packet format from both ends. DesktopAudioCodec::tryDecodePacket
 * reads hand-built packets. AudioPacketEncoder and SilenceGatedEncoder produce packets that the
 * same decoder reads. DesktopAudioPlayer passes decoded frames to a recording DesktopAudioOutput.
 * Every packet starts with the 16-byte little-endian header that packet() writes from a Header:
 * codec 0 carries 16-bit PCM and codec 1 carries 4-bit ADPCM seeded from per-channel predictors
 * and step indices. The player uses each frame's sequence number to drop stale packets and forgets
 * it on mute or stop.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QtEndian>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "core/audio/audio_packet_encoder.h"
#include "services/audio/desktop_audio_codec.h"
#include "services/audio/desktop_audio_service.h"

using pellory::DesktopAudioCodec;
using remote_input::AudioPacketEncoder;
using remote_input::SilenceGatedEncoder;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Fields in wire order; the defaults describe a valid stereo ADPCM packet of 2 frames at 48000 Hz.
struct Header {
    std::uint16_t sequence = 0;
    std::uint16_t rate = 48000;
    std::uint8_t channels = 2;
    std::uint8_t codec = 1;
    std::uint16_t frames = 2;
    std::int16_t leftPredictor = 0;
    std::uint8_t leftIndex = 0;
    std::uint8_t rightIndex = 0;
    std::int16_t rightPredictor = 0;
};

// Writes each 16-bit field low byte first; predictors go through uint16_t so a negative value
// yields its two's-complement bytes, e.g. -32000 is 0x8300, written as 0x00 then 0x83.
Bytes packet(const Header& h, Bytes payload) {
    Bytes p = {0x50,
               0x41,
               std::uint8_t(h.sequence),
               std::uint8_t(h.sequence >> 8),
               std::uint8_t(h.rate),
               std::uint8_t(h.rate >> 8),
               h.channels,
               h.codec,
               std::uint8_t(h.frames),
               std::uint8_t(h.frames >> 8),
               std::uint8_t(std::uint16_t(h.leftPredictor)),
               std::uint8_t(std::uint16_t(h.leftPredictor) >> 8),
               h.leftIndex,
               h.rightIndex,
               std::uint8_t(std::uint16_t(h.rightPredictor)),
               std::uint8_t(std::uint16_t(h.rightPredictor) >> 8)};
    // Grown byte by byte: GCC 12 at -O2 reports a false array-bounds error
    // for a range insert after a 16-byte initializer list.
    p.reserve(p.size() + payload.size());
    for (std::uint8_t b : payload) p.push_back(b);
    return p;
}

std::optional<pellory::DecodedAudioFrame> decode(const Bytes& p) {
    return DesktopAudioCodec::tryDecodePacket(p);
}

}  // namespace

TEST(DesktopAudioCodec, RejectsMalformedPackets) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
    };
    // Starts from the valid default header, applies one change and attaches the given payload.
    auto with = [](auto change, Bytes payload) {
        Header h;
        change(h);
        return packet(h, std::move(payload));
    };
    // Stereo ADPCM needs one byte per frame, so 2 bytes fit the default 2 frames.
    const Bytes adpcm2(2, 0);
    const Bytes headerOnly = packet({}, {});
    Bytes wrongMagic0 = packet({}, adpcm2);
    wrongMagic0[0] = 0x51;
    Bytes wrongMagic1 = packet({}, adpcm2);
    wrongMagic1[1] = 0x40;
    // PCM needs 2 bytes per sample (8 for 2 stereo frames, 4 for 2 mono ones), ADPCM half a byte
    // per sample rounded up (3 mono frames in 2 bytes). The cases accept rates from 8000 Hz up, 1
    // or 2 channels and 1 to 4800 frames; bytes beyond the needed payload do not matter.
    const Case cases[] = {
        {"valid stereo adpcm", packet({}, adpcm2), true},
        {"15 bytes", Bytes(headerOnly.begin(), headerOnly.begin() + 15), false},
        {"header only", packet({}, {}), false},
        {"wrong first magic", wrongMagic0, false},
        {"wrong second magic", wrongMagic1, false},
        {"0 channels", with([](Header& h) { h.channels = 0; }, adpcm2), false},
        {"3 channels", with([](Header& h) { h.channels = 3; }, Bytes(8, 0)), false},
        {"7999 Hz", with([](Header& h) { h.rate = 7999; }, adpcm2), false},
        {"8000 Hz", with([](Header& h) { h.rate = 8000; }, adpcm2), true},
        {"65535 Hz", with([](Header& h) { h.rate = 65535; }, adpcm2), true},
        {"0 frames", with([](Header& h) { h.frames = 0; }, adpcm2), false},
        {"4800 frames", with([](Header& h) { h.frames = 4800; }, Bytes(4800, 0)), true},
        {"4801 frames", with([](Header& h) { h.frames = 4801; }, Bytes(4801, 0)), false},
        {"codec 2", with([](Header& h) { h.codec = 2; }, Bytes(64, 0)), false},
        {"codec 255", with([](Header& h) { h.codec = 255; }, Bytes(64, 0)), false},
        {"stereo adpcm one byte short", packet({}, Bytes(1, 0)), false},
        {"pcm stereo exact", with([](Header& h) { h.codec = 0; }, Bytes(8, 0)), true},
        {"pcm stereo one byte short", with([](Header& h) { h.codec = 0; }, Bytes(7, 0)), false},
        {"pcm mono exact", with([](Header& h) { h.codec = 0, h.channels = 1; }, Bytes(4, 0)), true},
        {"pcm mono one byte short",
         with([](Header& h) { h.codec = 0, h.channels = 1; }, Bytes(3, 0)), false},
        {"mono adpcm 3 frames in 2 bytes",
         with([](Header& h) { h.channels = 1, h.frames = 3; }, Bytes(2, 0)), true},
        {"mono adpcm 3 frames in 1 byte",
         with([](Header& h) { h.channels = 1, h.frames = 3; }, Bytes(1, 0)), false},
        {"extra bytes are ignored", packet({}, Bytes(100, 0)), true},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.bytes).has_value(), c.ok) << c.name;
}

TEST(DesktopAudioCodec, DecodesPcmLittleEndianInterleaved) {
    Header h;
    h.codec = 0;
    h.sequence = 0xbeef;
    h.rate = 44100;
    // Samples are little-endian int16, interleaved left then right; the ninth byte is surplus and
    // ignored.
    const auto frame = decode(packet(h, {0x01, 0x00, 0xff, 0xff, 0x00, 0x80, 0xff, 0x7f, 0xaa}));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->sequence, 0xbeef);
    EXPECT_EQ(frame->sampleRate, 44100);
    EXPECT_EQ(frame->channels, 2);
    EXPECT_EQ(frame->samples, (std::vector<std::int16_t>{1, -1, -32768, 32767}));
}

TEST(DesktopAudioCodec, MonoAdpcmUsesLowThenHighNibbleAndIgnoresTheLastHighHalf) {
    Header h;
    h.channels = 1;
    h.frames = 3;
    // From predictor 0, index 0 (step 7): code 4 -> +7; index 2 (step 9):
    // code 0xC -> 7 - (1 + 9) = -3; index 4 (step 11): code 7 -> -3 + 19 = 16.
    const auto frame = decode(packet(h, {0xC4, 0xF7}));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->samples, (std::vector<std::int16_t>{7, -3, 16}));
    // With an odd frame count the high nibble of the last byte is unused, so 0xF7 and 0x07 decode
    // alike.
    EXPECT_EQ(decode(packet(h, {0xC4, 0x07}))->samples, frame->samples);
}

TEST(DesktopAudioCodec, StereoAdpcmClampsStepIndexAndPredictor) {
    Header h;
    h.frames = 2;
    h.leftPredictor = 32000;
    h.rightPredictor = -32000;
    h.leftIndex = 200;
    h.rightIndex = 200;
    // Left code 7 (+), right code 0xF (-), then code 0 on both.
    const Bytes payload = {0xF7, 0x00};
    // Index 200 is clamped to 88, and the predictor to the int16 range: 32000 plus a large step
    // saturates at 32767, and -32000 minus one saturates at -32768.
    const auto clamped = decode(packet(h, payload));
    ASSERT_TRUE(clamped);
    EXPECT_EQ(clamped->samples[0], 32767);
    EXPECT_EQ(clamped->samples[1], -32768);
    // Step 88 (32767), index stays 88 after +8: then code 0 adds 32767 >> 3.
    EXPECT_EQ(clamped->samples[2], 32767);
    EXPECT_EQ(clamped->samples[3], -32768 + 4095);

    // Index 88 is what 200 clamps to, so it must decode the same.
    h.leftIndex = h.rightIndex = 88;
    EXPECT_EQ(decode(packet(h, payload))->samples, clamped->samples);
    h.leftIndex = h.rightIndex = 0;
    // From index 0 the step is small, so the same codes give different samples; this shows the
    // clamp set the result.
    EXPECT_NE(decode(packet(h, payload))->samples, clamped->samples);
}

namespace {

// One encoder block at 48000 Hz, sine on the left and cosine on the right, with time continuing
// across blocks so consecutive blocks join without a jump.
std::vector<std::int16_t> sineBlock(std::size_t blockIndex, double amplitude, double hz) {
    std::vector<std::int16_t> block(AudioPacketEncoder::kSamplesPerBlock);
    for (std::size_t f = 0; f < AudioPacketEncoder::kFramesPerPacket; ++f) {
        const double t = double(blockIndex * AudioPacketEncoder::kFramesPerPacket + f) / 48000.0;
        block[2 * f] =
            std::int16_t(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * t)));
        block[2 * f + 1] =
            std::int16_t(std::lround(amplitude * std::cos(2 * std::numbers::pi * hz * t)));
    }
    return block;
}

// The encoder takes a fixed-size span, so the vector must hold exactly kSamplesPerBlock samples.
std::span<const std::int16_t, AudioPacketEncoder::kSamplesPerBlock> asBlock(
    const std::vector<std::int16_t>& v) {
    return std::span<const std::int16_t, AudioPacketEncoder::kSamplesPerBlock>(v.data(), v.size());
}

}  // namespace

// Encode -> decode of a 1 kHz sine (left) and cosine (right) at amplitude
// 10000: after the first 5 ms, in which the step size adapts from its
// smallest value, no sample is off by more than 4 % of the amplitude and the
// signal-to-noise ratio is at least 30 dB.
TEST(DesktopAudioCodec, AdpcmEncodeDecodeOfASineStaysWithinBound) {
    AudioPacketEncoder encoder;
    double signal = 0, noise = 0;
    int maxError = 0;
    std::int16_t lastLeft = 0, lastRight = 0;
    for (std::size_t n = 0; n < 50; ++n) {
        const auto block = sineBlock(n, 10000, 1000);
        const auto bytes = encoder.EncodeBlock(asBlock(block));
        // 976 = 16-byte header + 960 bytes, one ADPCM byte per stereo frame, that is 960 frames or
        // 20 ms at 48000 Hz.
        ASSERT_EQ(bytes.size(), 976u);
        const auto frame = DesktopAudioCodec::tryDecodePacket(bytes);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->sequence, n);
        EXPECT_EQ(frame->sampleRate, 48000);
        EXPECT_EQ(frame->channels, 2);
        ASSERT_EQ(frame->samples.size(), block.size());
        if (n > 0) {
            // Each packet starts from the state the previous one ended in: the
            // decoder's last output is the encoder's predictor.
            EXPECT_EQ(std::int16_t(bytes[10] | bytes[11] << 8), lastLeft);
            EXPECT_EQ(std::int16_t(bytes[14] | bytes[15] << 8), lastRight);
        }
        lastLeft = frame->samples[block.size() - 2];
        lastRight = frame->samples[block.size() - 1];
        for (std::size_t i = 0; i < block.size(); ++i) {
            // 2 * 240 samples are the first 240 stereo frames, the 5 ms at 48000 Hz in which the
            // step adapts.
            if (n == 0 && i < 2 * 240) continue;
            const int e = std::abs(int(frame->samples[i]) - int(block[i]));
            maxError = std::max(maxError, e);
            signal += double(block[i]) * block[i];
            noise += double(e) * e;
        }
    }
    // 400 is 4 % of the amplitude 10000.
    EXPECT_LE(maxError, 400);
    EXPECT_GE(10 * std::log10(signal / noise), 30.0);
    RecordProperty("max_error", maxError);
    std::printf("max error %d, SNR %.1f dB\n", maxError, 10 * std::log10(signal / noise));
}

TEST(AudioPacketEncoder, HeaderOfTheFirstPacket) {
    AudioPacketEncoder encoder;
    const auto block = sineBlock(0, 3000, 440);
    const auto first = encoder.EncodeBlock(asBlock(block));
    // Laid out as in packet(): sequence 0, rate 48000 low byte first, 2 channels, codec 1, 960
    // frames, and zero predictors and indices for a fresh encoder.
    const std::uint8_t expected[16] = {0x50, 0x41, 0, 0, 0x80, 0xbb, 2, 1,
                                       0xc0, 0x03, 0, 0, 0,    0,    0, 0};
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), first.begin()));
    // Each encoded block advances the sequence by one.
    EXPECT_EQ(encoder.sequence(), 1);
}

TEST(SilenceGatedEncoder, SendsThreeQuietBlocksAfterSoundThenRestartsTheEncoder) {
    SilenceGatedEncoder gate;
    // A peak of 2 is still quiet; the encoder settles on a predictor near 2.
    std::vector<std::int16_t> quiet(AudioPacketEncoder::kSamplesPerBlock, 2);
    // One negative sample keeps the block from being constant while its peak magnitude stays 2.
    quiet[7] = -2;
    const auto loud = sineBlock(0, 5000, 440);

    EXPECT_FALSE(gate.ProcessBlock(asBlock(quiet))) << "silence from the start is not sent";
    auto p = gate.ProcessBlock(asBlock(loud));
    ASSERT_TRUE(p);
    // Byte 2 is the low byte of the sequence.
    EXPECT_EQ((*p)[2], 0) << "first packet has sequence 0";
    // Bytes 10 to 15 are predictors and step indices, all zero from a fresh encoder.
    EXPECT_TRUE(std::all_of(p->begin() + 10, p->begin() + 16, [](auto b) { return b == 0; }));
    // Up to three quiet blocks after sound are still encoded and sent, and they inherit the
    // nonzero predictor the loud block left.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(gate.ProcessBlock(asBlock(quiet))) << i;
    EXPECT_NE(gate.encoder().left().predictor, 0);
    EXPECT_FALSE(gate.ProcessBlock(asBlock(quiet))) << "the fourth quiet block is dropped";
    EXPECT_FALSE(gate.ProcessBlock(asBlock(quiet)));

    std::vector<std::int16_t> click(AudioPacketEncoder::kSamplesPerBlock, 0);
    click[100] = 3;
    p = gate.ProcessBlock(asBlock(click));
    ASSERT_TRUE(p) << "a peak of 3 is sound";
    // Dropped blocks consume no sequence numbers: 0 for the loud block, 1 to 3 for the quiet ones,
    // 4 here.
    EXPECT_EQ((*p)[2], 4) << "the sequence continues without a gap";
    EXPECT_TRUE(std::all_of(p->begin() + 10, p->begin() + 16, [](auto b) { return b == 0; }))
        << "the encoder starts afresh";
}

namespace {

// Records every PCM feed and counts stop calls; both complete at once.
class FakeOutput : public pellory::DesktopAudioOutput {
public:
    struct Fed {
        QByteArray pcm;
        int channels;
        int sampleRate;
    };
    std::vector<Fed> fed;
    int stops = 0;

    QCoro::Task<> feedAudioPcm(QByteArray pcm, int channels, int sampleRate) override {
        fed.push_back({std::move(pcm), channels, sampleRate});
        co_return;
    }
    QCoro::Task<> stopAudioPlayback() override {
        ++stops;
        co_return;
    }
};

// One mono PCM frame at 24000 Hz; the sample is written low byte first, so 0x1234 gives the bytes
// 0x34, 0x12.
Bytes pcmPacket(std::uint16_t sequence, std::int16_t value = 0x1234) {
    Header h;
    h.codec = 0;
    h.channels = 1;
    h.frames = 1;
    h.sequence = sequence;
    h.rate = 24000;
    return packet(h, {std::uint8_t(value), std::uint8_t(std::uint16_t(value) >> 8)});
}

}  // namespace

TEST(DesktopAudioPlayer, PassesOnlyNewerPacketsInSequenceOrder) {
    FakeOutput output;
    pellory::DesktopAudioPlayer player(output);
    // A packet counts as newer when its sequence is 1 to 32767 ahead modulo 65536. So 65535 then 0
    // wraps forward, and 42000 is 41990 ahead of 10 and so older. 32779 is exactly 32768 ahead of
    // 11 and refused, while 32778 is 32767 ahead and accepted. Duplicates are dropped.
    const std::pair<std::uint16_t, bool> steps[] = {
        {65535, true},  {0, true},  {10, true},     {10, false},   {9, false},
        {42000, false}, {11, true}, {32779, false}, {32778, true},
    };
    std::size_t played = 0;
    for (const auto& [sequence, accepted] : steps) {
        player.handlePacket(pcmPacket(sequence));
        if (accepted) ++played;
        EXPECT_EQ(output.fed.size(), played) << "sequence " << sequence;
    }
    EXPECT_EQ(player.lastSequence(), 32778);
    ASSERT_FALSE(output.fed.empty());
    EXPECT_EQ(output.fed[0].pcm, QByteArray("\x34\x12", 2));
    EXPECT_EQ(output.fed[0].channels, 1);
    EXPECT_EQ(output.fed[0].sampleRate, 24000);

    // 15 bytes is shorter than a header; 16 bytes of 0x50 fail the second magic byte and carry no
    // payload.
    player.handlePacket(Bytes(15, 0x50));
    player.handlePacket(QByteArray(16, 0x50));
    EXPECT_EQ(output.fed.size(), played) << "undecodable packets are dropped";
}

TEST(DesktopAudioPlayer, MuteStopsPlaybackAndStopForgetsTheSequence) {
    FakeOutput output;
    pellory::DesktopAudioPlayer player(output);
    player.handlePacket(pcmPacket(500));
    ASSERT_EQ(output.fed.size(), 1u);

    // Muting stops playback once and clears the remembered sequence.
    player.setMuted(true);
    EXPECT_EQ(output.stops, 1);
    EXPECT_FALSE(player.lastSequence());
    player.setMuted(true);
    EXPECT_EQ(output.stops, 1) << "unchanged value does nothing";
    player.handlePacket(pcmPacket(501));
    EXPECT_EQ(output.fed.size(), 1u) << "muted: dropped";

    player.setMuted(false);
    EXPECT_EQ(output.stops, 1) << "un-muting needs nothing more";
    // Sequence 3 is far behind 501 but passes because muting forgot the last one.
    player.handlePacket(pcmPacket(3));
    EXPECT_EQ(output.fed.size(), 2u) << "after stop any sequence is accepted";

    // stop() also stops playback and forgets the sequence, so 2 is accepted after 3; this time the
    // packet arrives as a QByteArray.
    player.stop();
    EXPECT_EQ(output.stops, 2);
    const Bytes two = pcmPacket(2);
    player.handlePacket(
        QByteArray(reinterpret_cast<const char*>(two.data()), qsizetype(two.size())));
    EXPECT_EQ(output.fed.size(), 3u);
}
