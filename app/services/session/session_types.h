#pragma once

#include <QString>

namespace pellory {

// The engine's role in the current session: none while idle.
enum class SessionRole { none, host, client };
// How far the current session has come. Only equality is ever tested.
enum class SessionPhase { idle, requesting, authenticating, waitingApproval, negotiating, connected };

QString sessionRoleName(SessionRole role);
QString sessionPhaseName(SessionPhase phase);

// A connect request that waits for the host's local user.
struct IncomingConnectionRequest {
    QString sessionId;
    QString fromId;    // the requesting desk's ID as received
    QString name;      // the announced name, or the formatted ID
    QString platform;  // as announced, "unknown" when absent
    bool operator==(const IncomingConnectionRequest&) const = default;
};

// The platform name this desk announces to its peers as a host.
QString hostPlatformName();

}  // namespace pellory
