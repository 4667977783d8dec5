#pragma once

#include <QString>

#include <vector>

#include "services/signaling/signaling_message.h"

namespace pellory {

// True when one of the entry's URLs begins with "turn:" or "turns:".
bool entryHasTurn(const IceServerEntry& entry);

// The ICE server list for a peer connection: the user's STUN URL first, then
// the entries the signaling server announced, then the user's TURN server
// unless the server already announced one.
std::vector<IceServerEntry> mergeIceServers(const std::vector<IceServerEntry>& announced,
                                            const QString& stunUrl, const QString& turnPass,
                                            const QString& turnUrl, const QString& turnUser);

}  // namespace pellory
