/*
 * Checks signaling URLs and sorts them by how they reach the server. checkSyntax reports the first
 * problem in the text. signalingTransport reuses it, then classifies a valid URL by scheme and
 * host. validateSignalingUrl and signalingUrlWarning turn that class into a refusal or a warning,
 * depending on the user's setting.
 */
#include "core/server_config.h"

#include <QHostAddress>
#include <QUrl>

namespace pellory {

// The values come from compile-time macros, so changing them needs a rebuild.
QString resolveDefaultSignalingUrl() { return QStringLiteral(PELLORY_DEFAULT_SIGNALING_URL); }
QString defaultStunUrl() { return QStringLiteral(PELLORY_DEFAULT_STUN_URL); }
QString defaultTurnUrl() { return QStringLiteral(PELLORY_DEFAULT_TURN_URL); }

namespace {

// Returns the message for the first problem found, or nothing for a usable ws or wss URL;
// surrounding whitespace is ignored.
std::optional<QString> checkSyntax(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return QStringLiteral("Signaling server URL is required");
    const QUrl url(trimmed, QUrl::StrictMode);
    const QString schemeMessage = QStringLiteral("URL must start with ws:// or wss://");
    // An unparseable URL gets the same message as a wrong scheme.
    if (!url.isValid()) return schemeMessage;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("ws") && scheme != QLatin1String("wss")) return schemeMessage;
    if (url.host().isEmpty()) return QStringLiteral("URL must include a host name");
    return std::nullopt;
}

}  // namespace

bool isLoopbackHost(const QString& host) {
    // Only the name that resolves to this computer by definition; any other
    // name could be answered from the network.
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    QHostAddress address;
    // setAddress fails for any host name, so only numeric IPv4 or IPv6 loopback literals pass
    // here.
    return address.setAddress(host) && address.isLoopback();
}

std::optional<SignalingTransport> signalingTransport(const QString& text) {
    if (checkSyntax(text)) return std::nullopt;
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    // wss counts as encrypted whatever the host is.
    if (url.scheme().toLower() == QLatin1String("wss")) return SignalingTransport::encrypted;
    return isLoopbackHost(url.host()) ? SignalingTransport::loopback
                                      : SignalingTransport::unencryptedRemote;
}

std::optional<QString> validateSignalingUrl(const QString& text, bool allowUnencrypted) {
    if (auto message = checkSyntax(text)) return message;
    // Syntax messages come first, so the unencrypted refusal is only reached by a valid URL.
    if (!allowUnencrypted && signalingTransport(text) == SignalingTransport::unencryptedRemote) {
        return QStringLiteral(
            "Use wss:// for a server on another computer, or allow unencrypted signaling");
    }
    return std::nullopt;
}

std::optional<QString> signalingUrlWarning(const QString& text, bool allowUnencrypted) {
    // An invalid URL yields no transport and so no warning; validateSignalingUrl reports it
    // instead.
    if (!allowUnencrypted || signalingTransport(text) != SignalingTransport::unencryptedRemote) {
        return std::nullopt;
    }
    return QStringLiteral(
        "Unencrypted signaling: this desk's key and sign-ins can be read on the network");
}

}  // namespace pellory
