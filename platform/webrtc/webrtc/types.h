#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Value types of the W3C-shaped WebRTC API used by the session engine. The
// names follow the W3C WebRTC specification so that engine code reads like
// ordinary WebRTC code.
namespace pellory::webrtc {

struct IceServer {
    QStringList urls;
    QString username;
    QString credential;
};

struct Configuration {
    std::vector<IceServer> iceServers;
    QString sdpSemantics = QStringLiteral("unified-plan");
};

enum class MediaKind { Audio, Video };
QString toString(MediaKind kind);

enum class TransceiverDirection { SendRecv, SendOnly, RecvOnly, Inactive };

struct DataChannelInit {
    bool ordered = true;
    // Partial reliability: at most one of the two is set.
    std::optional<int> maxRetransmits;
    std::optional<int> maxPacketLifeTime;
};

enum class SdpType { Offer, PrAnswer, Answer, Rollback };
QString toString(SdpType type);
// "offer", "pranswer", "answer", "rollback"; std::nullopt for anything else.
std::optional<SdpType> sdpTypeFromString(const QString& text);

struct SessionDescription {
    SdpType type = SdpType::Offer;
    QString sdp;
};

struct IceCandidate {
    QString candidate;  // "candidate:..." without "a="; empty means end of candidates
    std::optional<QString> sdpMid;
    std::optional<int> sdpMLineIndex;
};

struct OfferOptions {
    bool iceRestart = false;
};

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class IceConnectionState { New, Checking, Connected, Completed, Disconnected, Failed, Closed };
enum class DataChannelState { Connecting, Open, Closing, Closed };
QString toString(PeerConnectionState state);
QString toString(IceConnectionState state);
QString toString(DataChannelState state);

enum class DegradationPreference { MaintainFramerate, MaintainResolution, Balanced };

struct RtpEncodingParameters {
    bool active = true;
    std::optional<int> maxBitrate;  // bits per second
    std::optional<int> minBitrate;  // bits per second
    // Where the sender's rate control starts before the path is known (bits
    // per second; not in the W3C dictionary).
    std::optional<int> startBitrate;
    std::optional<double> maxFramerate;
    std::optional<double> scaleResolutionDownBy;
};

struct RtpSendParameters {
    std::vector<RtpEncodingParameters> encodings;
    std::optional<DegradationPreference> degradationPreference;
};

// One W3C statistics report: "type" is a RTCStatsType ("inbound-rtp",
// "candidate-pair", ...) and `values` holds its members under their W3C
// names ("framesPerSecond", "bytesReceived", "currentRoundTripTime", ...).
struct StatsReport {
    QString id;
    QString type;
    double timestamp = 0;  // milliseconds since the Unix epoch
    QVariantMap values;
};
using StatsReports = std::vector<StatsReport>;

// A failed WebRTC operation. `name` is the DOMException name a browser would
// use ("InvalidStateError", "OperationError", "TypeError", ...).
class WebRtcError : public std::runtime_error {
public:
    WebRtcError(QString name, const QString& message)
        : std::runtime_error(message.toStdString()), name_(std::move(name)) {}
    const QString& name() const { return name_; }

private:
    QString name_;
};

}  // namespace pellory::webrtc
