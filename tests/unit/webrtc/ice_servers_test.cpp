#include <gtest/gtest.h>

#include "webrtc/ice_servers.h"
#include "webrtc/sdp_reader.h"

namespace pellory::webrtc {
namespace {

TEST(IceServersTest, EachEntryBecomesWhatWebrtcbinTakes) {
    const std::vector<IceServer> servers{
        {{QStringLiteral("stun:stun.example.org:19302"), QStringLiteral("stun:second.example.org")},
         {},
         {}},
        {{QStringLiteral("turn:turn.example.org:3478?transport=udp"),
          QStringLiteral("turns:[2001:db8::1]")},
         QStringLiteral("user:1700000000"),
         QStringLiteral("p@ss/w:rd")},
        {{QStringLiteral("turn:nocreds.example.org")}, {}, {}},
        {{QStringLiteral("http://not-ice"), QStringLiteral("stun:host:99999")}, {}, {}},
    };
    const auto out = toWebrtcbinIceServers(servers);
    ASSERT_TRUE(out.stunServer);
    EXPECT_EQ(*out.stunServer, QStringLiteral("stun://stun.example.org:19302"));
    EXPECT_EQ(
        out.turnServers,
        (QStringList{
            QStringLiteral(
                "turn://user%3A1700000000:p%40ss%2Fw%3Ard@turn.example.org:3478?transport=udp"),
            QStringLiteral("turns://user%3A1700000000:p%40ss%2Fw%3Ard@[2001:db8::1]:5349")}));
    // Second STUN, TURN without credentials, foreign scheme and bad port.
    EXPECT_EQ(out.skipped.size(), 4);
    for (const auto& s : out.skipped) EXPECT_FALSE(s.contains(QStringLiteral("p@ss")));
}

TEST(IceServersTest, RedactionHidesCredentials) {
    EXPECT_EQ(redactIceUrl(QStringLiteral("turn://alice:secret@host:3478")),
              QStringLiteral("turn://***@host:3478"));
    EXPECT_EQ(redactIceUrl(QStringLiteral("stun:host:3478")), QStringLiteral("stun:host:3478"));
}

const char* kChromiumLikeOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1 2\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 106 107 35\r\nc=IN IP4 "
    "0.0.0.0\r\na=ice-ufrag:abcd\r\n"
    "a=mid:0\r\na=recvonly\r\na=msid:stream1 track1\r\n"
    "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
    "a=rtpmap:102 H264/90000\r\na=fmtp:102 "
    "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f\r\n"
    "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n"
    "a=rtpmap:106 H264/90000\r\na=fmtp:106 "
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:107 rtx/90000\r\na=rtpmap:35 H264/90000\r\na=fmtp:35 "
    "packetization-mode=1;profile-level-id=640034\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=recvonly\r\na=rtpmap:111 opus/48000/2\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n";

TEST(SdpReaderTest, ReadsSectionsAndPicksABaselineH264WithPacketizationModeOne) {
    const auto media = parseSdpMedia(QString::fromLatin1(kChromiumLikeOffer));
    ASSERT_EQ(media.size(), 3u);
    EXPECT_EQ(media[0].kind, QStringLiteral("video"));
    EXPECT_EQ(media[0].mid, QStringLiteral("0"));
    EXPECT_EQ(media[0].direction, QStringLiteral("recvonly"));
    EXPECT_EQ(media[0].streamIds, QStringList{QStringLiteral("stream1")});
    EXPECT_EQ(media[0].payloads.size(), 7u);
    EXPECT_EQ(media[2].kind, QStringLiteral("application"));
    const auto chosen = chooseVideoPayload(media[0]);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->pt, 106);
    EXPECT_EQ(chosen->parameter(QStringLiteral("profile-level-id")), QStringLiteral("42e01f"));
    EXPECT_EQ(sdpIceUfrag(QString::fromLatin1(kChromiumLikeOffer)), QStringLiteral("abcd"));
}

TEST(SdpReaderTest, MovesTheChosenPayloadToTheFrontOfItsSectionOnly) {
    const QString sdp = QString::fromLatin1(kChromiumLikeOffer);
    const auto moved = movePayloadFirst(sdp, 0, 106);
    EXPECT_TRUE(
        moved.contains(QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 106 96 97 102 103 107 35\r\n")));
    EXPECT_TRUE(moved.contains(QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n")));
    EXPECT_EQ(moved.size(), sdp.size());
    EXPECT_EQ(movePayloadFirst(sdp, 0, 55), sdp);
}

TEST(SdpReaderTest, FallsBackToVp8AndThenToAnyH264) {
    SdpMedia vp8Only;
    vp8Only.payloads = {
        {100, QStringLiteral("H264"), 90000, QStringLiteral("packetization-mode=0")},
        {120, QStringLiteral("VP8"), 90000, {}}};
    EXPECT_EQ(chooseVideoPayload(vp8Only)->pt, 120);
    SdpMedia highOnly;
    highOnly.payloads = {
        {35, QStringLiteral("H264"), 90000, QStringLiteral("profile-level-id=640034")}};
    EXPECT_EQ(chooseVideoPayload(highOnly)->pt, 35);
    SdpMedia none;
    none.payloads = {{98, QStringLiteral("VP9"), 90000, {}}};
    EXPECT_FALSE(chooseVideoPayload(none));
}

}  // namespace
}  // namespace pellory::webrtc
