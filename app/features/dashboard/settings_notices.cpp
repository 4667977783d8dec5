#include "features/dashboard/settings_notices.h"

#include <QUrl>

#include <algorithm>

#include "core/server_config.h"

namespace pellory {

QStringList settingsNotices(const std::vector<SettingsWarning>& warnings,
                            const QString& signalingUrl) {
    const bool unencrypted =
        signalingTransport(signalingUrl) == SignalingTransport::unencryptedRemote;
    QStringList notices;
    for (const SettingsWarning warning : warnings) {
        // Raised at start-up for the URL of that moment; a later wss:// or
        // local URL makes it untrue.
        if (warning == SettingsWarning::unencryptedSignalingKept && !unencrypted) continue;
        notices << settingsWarningText(warning);
    }
    // Checks the raw warnings, not the filtered notices, so a kept warning is never told twice.
    const bool toldAlready = std::find(warnings.begin(), warnings.end(),
                                       SettingsWarning::unencryptedSignalingKept) != warnings.end();
    if (unencrypted && !toldAlready) {
        // Only the host of the trimmed URL goes into the text.
        const QString host = QUrl(signalingUrl.trimmed()).host();
        notices << QStringLiteral(
                       "Signaling with %1 is not encrypted (ws://): this desk's key and sign-ins "
                       "can be read on the network. Use a wss:// address in Settings & Server.")
                       .arg(host);
    }
    return notices;
}

}  // namespace pellory
