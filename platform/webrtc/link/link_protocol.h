#pragma once

#include <QString>

#include <cstdint>
#include <map>
#include <optional>

namespace pellory::webrtc::link {

// The extra data channel through which two Pellory WebRTC layers talk to each
// other: heartbeats for liveness and acknowledgements for the send window. The
// session engine never sees it.
inline const QString kLinkChannelLabel = QStringLiteral("pel-link");
constexpr int kLinkProtocolVersion = 1;

// Messages consumed per channel label, cumulative since each channel opened.
using ConsumedTotals = std::map<QString, std::uint64_t>;

// Messages on the link channel, one compact JSON object each:
//   {"t":"hello","v":1}                          the sender speaks this protocol
//   {"t":"hb","a":{"pel-control":1234},"p":5678} heartbeat, with current totals and
//                                                 a time stamp for the peer to echo
//   {"t":"ack","a":{"pel-control":1234}}         acknowledgement of consumed messages
//   {"t":"echo","p":5678}                        a heartbeat's stamp sent back at once:
//                                                 the round-trip time
// A peer that does not know "p" or "echo" ignores them.
struct LinkMessage {
    enum class Type { Hello, Heartbeat, Ack, Echo };
    Type type = Type::Heartbeat;
    int version = 0;  // Hello only
    ConsumedTotals consumed;
    // Heartbeat (optional) and Echo: the heartbeat sender's clock in ms; only
    // that sender reads it.
    std::optional<std::int64_t> stamp = {};
};

QString encodeLinkMessage(const LinkMessage& message);
// std::nullopt for anything that is not a well-formed link message (unknown
// types included, so that a newer peer's additions are ignored).
std::optional<LinkMessage> decodeLinkMessage(const QString& text);

}  // namespace pellory::webrtc::link
