#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace pellory {

// One ICE server entry: its URLs and optional credentials. A single URL is a
// list of one.
struct IceServer {
    QStringList urls;
    std::optional<QString> username;
    std::optional<QString> credential;

    bool operator==(const IceServer&) const = default;
};

// True when one of the entry's URLs begins with "turn:" or "turns:".
bool entryHasTurn(const IceServer& entry);

// The ICE server list for a peer connection: the user's STUN URL first, then
// the entries the signaling server announced, then the user's TURN server
// unless the server already announced one.
std::vector<IceServer> mergeIceServers(const std::vector<IceServer>& announced,
                                       const QString& stunUrl, const QString& turnPass,
                                       const QString& turnUrl, const QString& turnUser);

}  // namespace pellory
