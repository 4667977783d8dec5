#pragma once

#include <QString>

#include <optional>

namespace pellory::webrtc::link {

struct IceCredentials {
    QString ufrag;
    QString pwd;
};

// Fresh random ICE credentials (ice-char alphabet; 8-character ufrag and
// 24-character password, above the 4 and 22 characters ICE asks for).
IceCredentials generateIceCredentials();

// The first "a=ice-ufrag" value of an SDP (session or media level).
std::optional<QString> iceUfrag(const QString& sdp);
// The first "a=ice-ufrag" and "a=ice-pwd" values; nothing unless both exist.
std::optional<IceCredentials> iceCredentials(const QString& sdp);

// The SDP with every "a=ice-ufrag" and "a=ice-pwd" value replaced. Line
// endings are kept as they were (CRLF or LF).
QString replaceIceCredentials(const QString& sdp, const IceCredentials& credentials);

}  // namespace pellory::webrtc::link
