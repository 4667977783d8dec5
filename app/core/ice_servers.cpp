/*
 * Builds the ICE server list for a peer connection from the entries the server announced and the
 * user's own STUN and TURN settings.
 */
#include "core/ice_servers.h"

#include <algorithm>

namespace pellory {

bool entryHasTurn(const IceServerEntry& entry) {
    return std::any_of(entry.urls.begin(), entry.urls.end(), [](const QString& url) {
        return url.startsWith(QLatin1String("turn:")) || url.startsWith(QLatin1String("turns:"));
    });
}

std::vector<IceServerEntry> mergeIceServers(const std::vector<IceServerEntry>& announced,
                                            const QString& stunUrl, const QString& turnPass,
                                            const QString& turnUrl, const QString& turnUser) {
    std::vector<IceServerEntry> out;
    if (!stunUrl.isEmpty()) out.push_back(IceServerEntry{{stunUrl}, std::nullopt, std::nullopt});
    out.insert(out.end(), announced.begin(), announced.end());
    // For example, stunUrl "stun:a" with announced [turn:x] gives [stun:a, turn:x]; the user's
    // TURN is added only when no announced entry has one.
    if (std::any_of(announced.begin(), announced.end(), entryHasTurn)) return out;
    if (!turnUrl.isEmpty()) {
        IceServerEntry turn{{turnUrl}, std::nullopt, std::nullopt};
        // An empty user name or password stays unset rather than becoming an empty string.
        if (!turnUser.isEmpty()) turn.username = turnUser;
        if (!turnPass.isEmpty()) turn.credential = turnPass;
        out.push_back(std::move(turn));
    }
    return out;
}

}  // namespace pellory
