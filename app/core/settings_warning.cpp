#include "core/settings_warning.h"

namespace pellory {

QString settingsWarningText(SettingsWarning warning) {
    switch (warning) {
        case SettingsWarning::secretsInPlainFile:
            return QStringLiteral(
                "The system keychain is not available. Until Pellory restarts, passwords and "
                "keys are kept in its settings file, readable by your user account only.");
        case SettingsWarning::deviceSecretUnreadable:
            return QStringLiteral(
                "Pellory could not read this desk's key from the system keychain. The desk keeps "
                "its ID and stays offline until the keychain answers.");
    }
    return {};
}

}  // namespace pellory
