#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "webrtc/types.h"

namespace pellory::webrtc {

// What webrtcbin takes: one STUN server as "stun://host:port" and TURN
// servers as "turn(s)://user:pass@host:port" with user and password
// percent-encoded. `skipped` names (without credentials) the URLs that
// cannot be used, for logging.
struct WebrtcbinIceServers {
    std::optional<QString> stunServer;
    QStringList turnServers;
    QStringList skipped;
};

WebrtcbinIceServers toWebrtcbinIceServers(const std::vector<IceServer>& servers);

// A server URL safe to log: any user information is replaced by "***".
QString redactIceUrl(const QString& url);

}  // namespace pellory::webrtc
