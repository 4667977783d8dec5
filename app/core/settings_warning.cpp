/*
 * Maps each SettingsWarning to the sentence shown to the user.
 */
#include "core/settings_warning.h"

namespace pellory {

QString settingsWarningText(SettingsWarning warning) {
    // Every enumerator returns inside the switch; only a value outside the enum reaches the empty
    // string after it.
    switch (warning) {
        case SettingsWarning::secretsInPlainFile:
            // Each text makes promises about the program's behaviour, so the code behind them must
            // keep them true: here, that the fallback lasts only until restart.
            return QStringLiteral(
                "The system keychain is not available. Until Pellory restarts, passwords and "
                "keys are kept in its settings file, readable by your user account only.");
        case SettingsWarning::deviceSecretUnreadable:
            // This text also promises that the desk keeps its ID and retries the keychain.
            return QStringLiteral(
                "Pellory could not read this desk's key from the system keychain. The desk keeps "
                "its ID and stays offline; Pellory keeps asking and goes online once the keychain "
                "answers.");
        case SettingsWarning::unencryptedSignalingKept:
            return QStringLiteral(
                "Your signaling server is reached without encryption (ws://), so this desk's key "
                "and sign-ins can be read on the network. It keeps working because it was set up "
                "earlier; switch to a wss:// address, or turn off \"Allow unencrypted signaling\" "
                "in the settings to stop using it.");
    }
    return {};
}

}  // namespace pellory
