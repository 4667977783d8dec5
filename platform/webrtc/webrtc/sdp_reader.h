#pragma once

#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <vector>

namespace pellory::webrtc {

// The parts of a session description this layer reads: media sections with
// their mid, direction, payload types and stream IDs.
struct SdpPayload {
    int pt = -1;
    QString encodingName;  // as written, e.g. "H264"
    int clockRate = 0;
    QString fmtp;  // parameter text of the a=fmtp line, if any
    QString parameter(const QString& key) const;
};

struct SdpMedia {
    int index = 0;  // m-line index
    QString kind;   // "video", "audio", "application"
    QString mid;
    QString direction;                 // "sendrecv" when not written
    std::vector<SdpPayload> payloads;  // in m-line order
    QStringList streamIds;             // from a=msid
    QString iceUfrag;
    std::map<QString, int> extensions;  // RTP header extension URI -> id (a=extmap)

    std::optional<int> extensionId(const QString& uri) const;
};

// The transport-wide sequence number extension: a receiver that sees it
// reports every packet's arrival time, which the sender's rate control reads.
inline constexpr char kTransportWideCcUri[] =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

std::vector<SdpMedia> parseSdpMedia(const QString& sdp);
// The session-level or first media-level ice-ufrag.
QString sdpIceUfrag(const QString& sdp);

// What a sender answers an offered video section with: the first H.264
// payload with packetization-mode=1 and a baseline-family profile, else the
// first VP8, else the first H.264 of any profile.
std::optional<SdpPayload> chooseVideoPayload(const SdpMedia& media);

// `sdp` with payload type `pt` moved to the front of media section `mline`'s
// payload list (webrtcbin 1.22 matches a sending transceiver only against
// the first offered payload).
QString movePayloadFirst(const QString& sdp, int mline, int pt);

}  // namespace pellory::webrtc
