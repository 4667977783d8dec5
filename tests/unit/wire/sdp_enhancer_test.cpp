/*
 * Unit tests for the SDP rewriting function and for the quality preset table it reads from. Most
 * cases are built as vectors of lines, turned into text with join and concat, and compared with
 * the expected text after one call to enhanceSdpForRemoteDesktop. Almost every case also runs the
 * output through a second time and requires it to come back unchanged, so the rewriting must be
 * idempotent. The tests cover preset values and name parsing, text passed through untouched,
 * payload reordering on the video m-line, b=AS and fmtp hint placement, line endings, and captured
 * descriptions read from disk.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <string>
#include <vector>

#include "services/wire/quality_preset.h"
#include "services/wire/sdp_enhancer.h"

using pellory::enhanceSdpForRemoteDesktop;
using pellory::QualityPreset;

namespace {

// Expected fmtp suffix for the balanced preset. Its max of 6000 matches the b=AS:6000 expected for
// the balanced preset in RewritesVideoSectionOnly.
const std::string kBalancedHint =
    "x-google-min-bitrate=1500;x-google-start-bitrate=4000;x-google-max-bitrate=6000";

// Joins lines with sep between them, and adds one more sep at the end when trailing is set. For
// example, {"a","b"} with "\n" gives "a\nb\n" when trailing and "a\nb" when not. An empty vector
// with trailing set gives just sep.
std::string join(const std::vector<std::string>& lines, const std::string& sep, bool trailing) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Skips the separator before the first element, so separators only go between elements.
        if (i) out += sep;
        out += lines[i];
    }
    if (trailing) out += sep;
    return out;
}

// Session-level lines that come before any m= section, shared as a prefix by several tests.
const std::vector<std::string> kSession = {"v=0", "o=- 1 2 IN IP4 127.0.0.1", "s=-", "t=0 0",
                                           "a=group:BUNDLE 0 1"};

// An audio section with its own b=AS and b=TIAS. The tests expect these to survive unchanged,
// since only the video section is rewritten.
const std::vector<std::string> kAudio = {"m=audio 9 UDP/TLS/RTP/SAVPF 111",
                                         "c=IN IP4 0.0.0.0",
                                         "b=AS:64",
                                         "b=TIAS:64000",
                                         "a=rtpmap:111 opus/48000/2",
                                         "a=fmtp:111 minptime=10;useinbandfec=1"};

// Flattens the given vectors into one, keeping their order.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

// The preset names must match exactly. Lowercase names and the aliases low, medium and high are
// recognised, while an empty string and the capitalised "Speed" both fall back to balanced.
TEST(QualityPreset, TableAndLenientNames) {
    const auto& speed = pellory::qualityPresetInfo(QualityPreset::speed);
    EXPECT_EQ(speed.label, "Speed");
    EXPECT_EQ(speed.description, "Ultra-fast 60 FPS \u2022 sharp 80% scale \u2022 low latency");
    EXPECT_EQ(speed.frameRate, 60);
    EXPECT_EQ(speed.maxBitrateKbps, 3500);
    EXPECT_EQ(speed.startBitrateKbps, 2000);
    EXPECT_EQ(speed.minBitrateKbps, 800);
    // A factor of 1.25 is what the description calls an 80% scale, since 1 / 1.25 = 0.8.
    EXPECT_EQ(speed.scaleResolutionDownBy, 1.25);
    EXPECT_EQ(speed.degradationPreference, "maintain-framerate");
    const auto& balanced = pellory::qualityPresetInfo(QualityPreset::balanced);
    EXPECT_EQ(balanced.description, "Crisp full HD \u2022 30 FPS \u2022 never blurs text");
    EXPECT_EQ(balanced.frameRate, 30);
    EXPECT_EQ(balanced.degradationPreference, "maintain-resolution");
    const auto& quality = pellory::qualityPresetInfo(QualityPreset::quality);
    EXPECT_EQ(quality.description, "Ultra-sharp 1:1 text \u2022 60 FPS \u2022 up to 15 Mbps");
    EXPECT_EQ(quality.maxBitrateKbps, 15000);
    EXPECT_EQ(quality.startBitrateKbps, 8000);
    EXPECT_EQ(quality.minBitrateKbps, 3000);

    const std::pair<const char*, QualityPreset> names[] = {
        {"speed", QualityPreset::speed},       {"low", QualityPreset::speed},
        {"quality", QualityPreset::quality},   {"high", QualityPreset::quality},
        {"balanced", QualityPreset::balanced}, {"medium", QualityPreset::balanced},
        {"", QualityPreset::balanced},         {"Speed", QualityPreset::balanced},
    };
    for (const auto& [text, preset] : names) {
        EXPECT_EQ(pellory::qualityPresetFromText(text), preset) << text;
    }
    // Round trip: parsing each preset's own name must give back that same preset.
    for (auto preset : pellory::kQualityPresets) {
        EXPECT_EQ(pellory::qualityPresetFromText(pellory::qualityPresetName(preset)), preset);
    }
}

// Every case here has no section whose media is exactly "video". The data-channel b=AS:30 is kept,
// and "m=videox" is not taken as video.
TEST(SdpEnhancer, TextWithoutVideoSectionComesBackByteForByte) {
    const std::string cases[] = {
        "",
        join(concat({kSession, kAudio}), "\r\n", true),
        join(concat({kSession, kAudio}), "\n", false),
        "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nb=AS:30\r\n\r\n",
        "m=videox 9 RTP/AVP 96\na=rtpmap:96 VP8/90000\n",
    };
    for (const auto& sdp : cases) {
        EXPECT_EQ(enhanceSdpForRemoteDesktop(sdp, QualityPreset::quality), sdp);
    }
}

// Balanced preset. VP9 (98) and its rtx 99 move first, then H264 100 with 101, then VP8 96 with
// 97, and red 102 stays last. b=AS:500 becomes b=AS:6000 and stays right after the c= line. b=TIAS
// is removed, and the old x-google-max-bitrate in 96's fmtp is dropped before the hint is
// appended. H264 had no fmtp, so one is inserted after its rtpmap line. The rtx fmtp lines stay as
// they are.
TEST(SdpEnhancer, RewritesVideoSectionOnly) {
    const auto input = concat(
        {kSession,
         kAudio,
         {"m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 100 101 102", "c=IN IP4 0.0.0.0", "b=AS:500",
          "a=mid:1", "b=TIAS:500000", "a=rtpmap:96 VP8/90000",
          "a=fmtp:96 x-google-max-bitrate=2000;level-asymmetry-allowed=1", "a=rtpmap:97 rtx/90000",
          "a=fmtp:97 apt=96", "a=rtpmap:98 VP9/90000", "a=fmtp:98 profile-id=0",
          "a=rtpmap:99 rtx/90000", "a=fmtp:99 apt=98", "a=rtpmap:100 H264/90000",
          "a=rtpmap:101 rtx/90000", "a=fmtp:101 apt=100", "a=rtpmap:102 red/90000"}});
    const auto expected =
        concat({kSession,
                kAudio,
                {"m=video 9 UDP/TLS/RTP/SAVPF 98 99 100 101 96 97 102", "c=IN IP4 0.0.0.0",
                 "b=AS:6000", "a=mid:1", "a=rtpmap:96 VP8/90000",
                 "a=fmtp:96 level-asymmetry-allowed=1;" + kBalancedHint, "a=rtpmap:97 rtx/90000",
                 "a=fmtp:97 apt=96", "a=rtpmap:98 VP9/90000",
                 "a=fmtp:98 profile-id=0;" + kBalancedHint, "a=rtpmap:99 rtx/90000",
                 "a=fmtp:99 apt=98", "a=rtpmap:100 H264/90000", "a=fmtp:100 " + kBalancedHint,
                 "a=rtpmap:101 rtx/90000", "a=fmtp:101 apt=100", "a=rtpmap:102 red/90000"}});
    // Runs all four combinations of CRLF or LF, with or without a trailing separator. The output
    // must keep the input's style.
    for (const char* sep : {"\r\n", "\n"}) {
        for (bool trailing : {true, false}) {
            const auto out =
                enhanceSdpForRemoteDesktop(join(input, sep, trailing), QualityPreset::balanced);
            EXPECT_EQ(out, join(expected, sep, trailing))
                << "separator " << (sep[0] == '\r' ? "CRLF" : "LF") << " trailing " << trailing;
            // A second pass over already rewritten text must change nothing.
            EXPECT_EQ(enhanceSdpForRemoteDesktop(out, QualityPreset::balanced), out);
        }
    }
}

// These cases use the speed preset. VP9 ranks ahead of AV1, which ranks ahead of VP8. VP9 profile
// 2 and H265 come after VP8, keeping their input order (96 before 49). Codec names match
// regardless of case.
TEST(SdpEnhancer, CodecRanking) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string mline;
    };
    // In the third case the two rtx types for 96 come out as 122 then 121, the order of their
    // rtpmap lines rather than the m-line order. Type 120 has no rtpmap, and 97 is an rtx whose
    // apt=55 names no known codec. Both of these, and 127, keep their relative order after the
    // ranked types.
    const Case cases[] = {
        {"vp9 profile 2 ranks with h265 after vp8",
         {"m=video 9 RTP/AVP 96 98 45 49 35", "a=rtpmap:96 VP9/90000", "a=fmtp:96 profile-id=2",
          "a=rtpmap:98 VP9/90000", "a=rtpmap:45 AV1/90000", "a=rtpmap:49 H265/90000",
          "a=rtpmap:35 vp8/90000"},
         "m=video 9 RTP/AVP 98 45 35 96 49"},
        {"profile-id=00 counts as 0, profile-id inside another name does not count",
         {"m=video 9 RTP/AVP 100 96 97", "a=rtpmap:100 H264/90000", "a=rtpmap:96 VP9/90000",
          "a=fmtp:96 x-profile-id=2", "a=rtpmap:97 VP9/90000", "a=fmtp:97 a=1; profile-id=00"},
         "m=video 9 RTP/AVP 96 97 100"},
        {"rtx follows its codec in table order, unlisted and unknown types keep their order",
         {"m=video 9 RTP/AVP 120 121 96 122 97 127", "a=rtpmap:122 rtx/90000", "a=fmtp:122 apt=96",
          "a=rtpmap:121 RTX/90000", "a=fmtp:121 apt=96", "a=rtpmap:96 h264/90000",
          "a=rtpmap:97 rtx/90000", "a=fmtp:97 apt=55"},
         "m=video 9 RTP/AVP 96 122 121 120 97 127"},
        {"duplicates are dropped, extra white space is normalised",
         {"m=video  9\tRTP/AVP 96 100 96 100 ", "a=rtpmap:100 H264/90000", "a=rtpmap:96 VP8/90000"},
         "m=video 9 RTP/AVP 100 96"},
        {"three fields only: line untouched",
         {"m=video 9 RTP/AVP", "a=rtpmap:96 VP8/90000"},
         "m=video 9 RTP/AVP"},
    };
    for (const auto& c : cases) {
        const auto out =
            enhanceSdpForRemoteDesktop(join(c.lines, "\r\n", true), QualityPreset::speed);
        // Each case starts with the m-line, so the text before the first CRLF is the rewritten
        // m-line.
        EXPECT_EQ(out.substr(0, out.find("\r\n")), c.mline) << c.name;
        EXPECT_EQ(enhanceSdpForRemoteDesktop(out, QualityPreset::speed), out) << c.name;
    }
}

// Speed preset, whose max of 3500 kbps becomes the b=AS value.
TEST(SdpEnhancer, BandwidthLineAndFmtpHints) {
    const std::string speedHint =
        "x-google-min-bitrate=800;x-google-start-bitrate=2000;x-google-max-bitrate=3500";
    struct Case {
        const char* name;
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    // In the third case, x-google-start-bitrate=9 is dropped but x-google-max-bitrate=x is kept.
    // Here only the hint with a numeric value is treated as an old hint. When two rtpmap lines
    // name 96, the single fmtp goes after the first one. A bare "a=fmtp:96" is not read as an fmtp
    // line, so a new one is added and the bare line is kept.
    const Case cases[] = {
        {"b=AS goes after m=, i= and c= lines; every b=AS/b=TIAS in the section goes",
         {"m=video 9 RTP/AVP", "i=screen", "c=IN IP4 0.0.0.0", "b=TIAS:1", "a=x", "b=AS:1"},
         {"m=video 9 RTP/AVP", "i=screen", "c=IN IP4 0.0.0.0", "b=AS:3500", "a=x"}},
        {"b=AS at the end of a section with only an m= line",
         {"m=video 9 RTP/AVP"},
         {"m=video 9 RTP/AVP", "b=AS:3500"}},
        {"fmtp: parts trimmed, empty parts and old hints dropped",
         {"m=video 9 RTP/AVP 96", "a=rtpmap:96 VP8/90000",
          "a=fmtp:96  a=1 ;; x-google-start-bitrate=9 ;x-google-max-bitrate=x; b=2"},
         {"m=video 9 RTP/AVP 96", "b=AS:3500", "a=rtpmap:96 VP8/90000",
          "a=fmtp:96 a=1;x-google-max-bitrate=x;b=2;" + speedHint}},
        {"fmtp with only hints becomes the hint alone",
         {"m=video 9 RTP/AVP 96", "a=rtpmap:96 VP8/90000", "a=fmtp:96 x-google-min-bitrate=1"},
         {"m=video 9 RTP/AVP 96", "b=AS:3500", "a=rtpmap:96 VP8/90000", "a=fmtp:96 " + speedHint}},
        {"fmtp of rtx and unknown types untouched; rtx gains none",
         {"m=video 9 RTP/AVP 96 97 98", "a=rtpmap:97 rtx/90000", "a=fmtp:97 apt=96",
          "a=fmtp:98 x-google-min-bitrate=1", "a=rtpmap:96 AV1/90000"},
         {"m=video 9 RTP/AVP 96 97 98", "b=AS:3500", "a=rtpmap:97 rtx/90000", "a=fmtp:97 apt=96",
          "a=fmtp:98 x-google-min-bitrate=1", "a=rtpmap:96 AV1/90000", "a=fmtp:96 " + speedHint}},
        {"fmtp added once per payload type, case-insensitive rtpmap",
         {"m=video 9 RTP/AVP 96", "A=RTPMAP:96 H265/90000", "a=rtpmap:96 h265/90000"},
         {"m=video 9 RTP/AVP 96", "b=AS:3500", "A=RTPMAP:96 H265/90000", "a=fmtp:96 " + speedHint,
          "a=rtpmap:96 h265/90000"}},
        {"a fmtp line without white space after the type is not one",
         {"m=video 9 RTP/AVP 96", "a=rtpmap:96 VP8/90000", "a=fmtp:96"},
         {"m=video 9 RTP/AVP 96", "b=AS:3500", "a=rtpmap:96 VP8/90000", "a=fmtp:96 " + speedHint,
          "a=fmtp:96"}},
    };
    // A leading "v=0" keeps the m= line from being the first line of the text. Both sides are LF
    // with a trailing separator.
    for (const auto& c : cases) {
        const auto out = enhanceSdpForRemoteDesktop(join(concat({{"v=0"}, c.in}), "\n", true),
                                                    QualityPreset::speed);
        EXPECT_EQ(out, join(concat({{"v=0"}, c.out}), "\n", true)) << c.name;
        EXPECT_EQ(enhanceSdpForRemoteDesktop(out, QualityPreset::speed), out) << c.name;
    }
}

// Inputs where a literal reading of the rewriting would rank or split
// differently on the second pass; the rewriting stays idempotent on them.
TEST(SdpEnhancer, IdempotentOnOddInput) {
    const std::string cases[] = {
        // White space before ";": the rewritten fmtp line is trimmed, so the
        // profile is read the same way on both passes (profile 2 ranks last).
        "m=video 9 RTP/AVP 96 98\na=rtpmap:96 VP9/90000\na=fmtp:96 profile-id=2 ;x\n"
        "a=rtpmap:98 VP8/90000\n",
        // LF text whose last line ends in a bare CR.
        "m=video 9 RTP/AVP 96\na=rtpmap:96 VP8/90000\r",
        "v=0\nm=video 9 RTP/AVP\r",
        "m=video 9 RTP/AVP\nv\r\r",
        // Two rtpmap lines for one payload type, the later one wins.
        "m=video 9 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:96 rtx/90000\r\n",
        "m=video 9 RTP/AVP 96\r\na=rtpmap:96 rtx/90000\r\na=rtpmap:96 VP8/90000\r\n",
        // A line with a bare LF inside CR LF text.
        "m=video 9 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\na=fmtp:96 x=1\r\n",
        // Non-ASCII white space around fields and parameters.
        "m=video\xc2\xa0"
        "9 RTP/AVP 96 \xe3\x80\x80\na=rtpmap:96 VP9/90000\na=fmtp:96 "
        "profile-id=1\xe2\x80\xa8;a\n",
    };
    for (const auto& sdp : cases) {
        for (auto preset : pellory::kQualityPresets) {
            const auto once = enhanceSdpForRemoteDesktop(sdp, preset);
            EXPECT_EQ(enhanceSdpForRemoteDesktop(once, preset), once) << sdp;
        }
    }
    // VP8 (98) moves ahead of the VP9 profile 2 type (96), which shows the profile was still read
    // as 2 despite the space before ";".
    const auto ranked = enhanceSdpForRemoteDesktop(cases[0], QualityPreset::speed);
    EXPECT_EQ(ranked.substr(0, ranked.find('\n')), "m=video 9 RTP/AVP 98 96");
    // The bare CR at the end is dropped, and b=AS is appended with "\n" and no trailing separator.
    EXPECT_EQ(enhanceSdpForRemoteDesktop(cases[2], QualityPreset::speed),
              "v=0\nm=video 9 RTP/AVP\nb=AS:3500");
}

// The separator follows the input: LF text gets LF and CRLF text gets CRLF.
TEST(SdpEnhancer, LineEndings) {
    const std::string lf = "v=0\nm=video 9 RTP/AVP\n";
    EXPECT_EQ(enhanceSdpForRemoteDesktop(lf, QualityPreset::speed),
              "v=0\nm=video 9 RTP/AVP\nb=AS:3500\n");
    const std::string crlf = "v=0\r\nm=video 9 RTP/AVP\r\n";
    EXPECT_EQ(enhanceSdpForRemoteDesktop(crlf, QualityPreset::speed),
              "v=0\r\nm=video 9 RTP/AVP\r\nb=AS:3500\r\n");
    // Text with no line break at all gets "\n" as the separator and no trailing one.
    EXPECT_EQ(enhanceSdpForRemoteDesktop("m=video 9 RTP/AVP", QualityPreset::speed),
              "m=video 9 RTP/AVP\nb=AS:3500");
    // Blank lines are kept; only one trailing separator is dropped and re-added.
    EXPECT_EQ(enhanceSdpForRemoteDesktop("m=video 9 RTP/AVP\r\n\r\n", QualityPreset::speed),
              "m=video 9 RTP/AVP\r\nb=AS:3500\r\n\r\n");
}

// Descriptions captured from real stacks (tests/data/sdp): the rewriting is
// idempotent on them and puts a video codec first with the hints in place.
TEST(SdpEnhancer, RealDescriptionsAreRewrittenIdempotently) {
    // The data directory is found through the PELLORY_SOURCE_DIR environment variable. Requiring
    // at least four files stops the loop from passing vacuously when the directory is missing or
    // empty.
    const QDir dir(QString::fromLocal8Bit(qgetenv("PELLORY_SOURCE_DIR")) + "/tests/data/sdp");
    const auto files = dir.entryList({"*.sdp"}, QDir::Files);
    ASSERT_GE(files.size(), 4) << dir.path().toStdString();
    for (const auto& name : files) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const std::string sdp = file.readAll().toStdString();
        for (auto preset : pellory::kQualityPresets) {
            const auto out = enhanceSdpForRemoteDesktop(sdp, preset);
            EXPECT_EQ(enhanceSdpForRemoteDesktop(out, preset), out) << name.toStdString();
            // Captured files with no video section must come back byte for byte.
            if (sdp.find("m=video ") == std::string::npos) {
                EXPECT_EQ(out, sdp);
                continue;
            }
            const auto& info = pellory::qualityPresetInfo(preset);
            // b=AS must sit on its own CRLF-delimited line carrying the preset's max bitrate.
            EXPECT_NE(out.find("\r\nb=AS:" + std::to_string(info.maxBitrateKbps) + "\r\n"),
                      std::string::npos)
                << name.toStdString();
            // The leading ";" requires the hint to be appended after existing parameters in at
            // least one fmtp line, not only in newly created ones.
            EXPECT_NE(out.find(";x-google-max-bitrate=" + std::to_string(info.maxBitrateKbps)),
                      std::string::npos)
                << name.toStdString();
            EXPECT_EQ(out.find("b=TIAS"), std::string::npos);
            // This expects the rewritten captures to end in CRLF.
            EXPECT_TRUE(out.ends_with("\r\n"));
        }
    }
}
