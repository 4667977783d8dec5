/*
 * Gives the session role and phase enums the text names the screens' properties show, and names
 * the platform this build announces to peers as a host.
 */
#include "services/session/session_types.h"

namespace pellory {

QString sessionRoleName(SessionRole role) {
    switch (role) {
        case SessionRole::host: return QStringLiteral("host");
        case SessionRole::client: return QStringLiteral("client");
        // none, and any value outside the enumerators, falls through to the return below.
        case SessionRole::none: break;
    }
    return QStringLiteral("none");
}

QString sessionPhaseName(SessionPhase phase) {
    switch (phase) {
        case SessionPhase::requesting: return QStringLiteral("requesting");
        case SessionPhase::authenticating: return QStringLiteral("authenticating");
        case SessionPhase::waitingApproval: return QStringLiteral("waitingApproval");
        case SessionPhase::negotiating: return QStringLiteral("negotiating");
        case SessionPhase::connected: return QStringLiteral("connected");
        // idle, like any unlisted value, ends at the fallback below.
        case SessionPhase::idle: break;
    }
    return QStringLiteral("idle");
}

QString hostPlatformName() {
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#else
    // Any build that is neither Windows nor macOS announces itself as linux.
    return QStringLiteral("linux");
#endif
}

}  // namespace pellory
