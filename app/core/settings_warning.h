#pragma once

#include <QString>

namespace pellory {

// Something about how settings are kept that the user must be told; the
// program keeps working in each case. The screens show the text of each
// warning that AppSettings reports.
enum class SettingsWarning {
    // The system keychain failed or did not answer: passwords and keys are
    // kept in the plain settings file (owner-only) for the rest of the run.
    secretsInPlainFile,
    // The desk's secret could not be read from the keychain: the desk stays
    // offline under its ID instead of taking a new identity.
    deviceSecretUnreadable,
    // A ws:// signaling URL to another computer, stored before such URLs
    // needed the "allow unencrypted signaling" setting: it keeps working
    // (the setting is now on) and the user is told once.
    unencryptedSignalingKept,
};

QString settingsWarningText(SettingsWarning warning);

}  // namespace pellory
