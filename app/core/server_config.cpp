#include "core/server_config.h"

#include <QUrl>

namespace pellory {

QString resolveDefaultSignalingUrl() { return QStringLiteral(PELLORY_DEFAULT_SIGNALING_URL); }
QString defaultStunUrl() { return QStringLiteral(PELLORY_DEFAULT_STUN_URL); }
QString defaultTurnUrl() { return QStringLiteral(PELLORY_DEFAULT_TURN_URL); }

std::optional<QString> validateSignalingUrl(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return QStringLiteral("Signaling server URL is required");
    const QUrl url(trimmed, QUrl::StrictMode);
    const QString schemeMessage = QStringLiteral("URL must start with ws:// or wss://");
    if (!url.isValid()) return schemeMessage;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("ws") && scheme != QLatin1String("wss")) return schemeMessage;
    if (url.host().isEmpty()) return QStringLiteral("URL must include a host name");
    return std::nullopt;
}

}  // namespace pellory
