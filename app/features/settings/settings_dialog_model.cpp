/*
 * Keeps an editable copy of the settings for a dialog and writes it back only on save. openDialog
 * fills the copy and clears any errors. The setters change single fields and emit changed, and the
 * derived texts read both the copy and the store. saveSettings validates first, then in order
 * configures the background service, registers launch at startup, stores the server configuration
 * and applies the password choice. It then reconnects or re-registers with signaling depending on
 * what changed. A weak pointer to alive_ lets the coroutine stop after any await once the model
 * has been destroyed.
 */
#include "features/settings/settings_dialog_model.h"

#include <exception>

#include "core/app_settings.h"
#include "core/server_config.h"
#include "core/settings_enums.h"
#include "features/shell/desk_agent.h"
#include "features/shell/text_formats.h"
#include "services/signaling/signaling_service.h"
#include "services/wire/quality_preset.h"

namespace pellory {

SettingsDialogModel::SettingsDialogModel(AppSettings& settings, SignalingService& signaling,
                                         DeskAgent& agent, QObject* parent)
    : QObject(parent), settings_(settings), signaling_(signaling), agent_(agent) {
    // The stored-password texts follow the store while the dialog is open.
    connect(&settings_, &AppSettings::changed, this, &SettingsDialogModel::changed);
}

// Any edit clears the earlier refusal; validate sets it again on the next save.
void SettingsDialogModel::setPassword(const QString& value) {
    if (password_ == value) return;
    password_ = value;
    passwordError_.reset();
    emit changed();
}

void SettingsDialogModel::setUnattended(bool value) {
    if (unattended_ == value) return;
    unattended_ = value;
    passwordError_.reset();
    emit changed();
}

void SettingsDialogModel::setAllowUnencryptedSignaling(bool value) {
    if (allowUnencryptedSignaling_ == value) return;
    allowUnencryptedSignaling_ = value;
    // The refusal under the URL field may no longer hold.
    urlError_.reset();
    emit changed();
}

// Empty while the switch is off. When it is on, the specific warning for the URL currently typed
// takes precedence over the general text.
QString SettingsDialogModel::unencryptedWarning() const {
    if (!allowUnencryptedSignaling_) return {};
    if (auto warning = signalingUrlWarning(signalingUrl_, true)) return *warning;
    return QStringLiteral(
        "A ws:// server on another computer will be accepted. Everything sent to it, including "
        "this desk's key, can be read on the network; use it only on a network you trust.");
}

void SettingsDialogModel::setRemovePassword(bool value) {
    if (removePassword_ == value) return;
    removePassword_ = value;
    if (value) {
        // Without a password unattended access cannot stay on.
        password_.clear();
        unattended_ = false;
    }
    passwordError_.reset();
    emit changed();
}

// Reads the store, not the working copy, so it stays true while removePassword_ is checked until
// the save has run.
bool SettingsDialogModel::canRemovePassword() const { return settings_.hasUnattendedPassword(); }

QString SettingsDialogModel::qualityDescription() const {
    const auto description =
        qualityPresetInfo(qualityPresetFromText(qualityPreset_.toStdString())).description;
    return QString::fromUtf8(description.data(), static_cast<qsizetype>(description.size()));
}

// Every value other than "touchpad" gets the second text.
QString SettingsDialogModel::touchDescription() const {
    return touchInputMode_ == QLatin1String("touchpad")
               ? QStringLiteral(
                     "Direct touch on screen (tap where you point, 2-finger swipe scrolls)")
               : QStringLiteral(
                     "Slide anywhere to move visible cursor (thumb never hides pointer)");
}

QString SettingsDialogModel::unattendedStatus() const {
    if (!settings_.hasUnattendedPassword()) {
        return QStringLiteral("Set a permanent password below to allow unattended logins");
    }
    // Only KDF version 2 counts as current; any other version is reported as a legacy hash.
    return settings_.unattendedKdfVersion() == 2
               ? QStringLiteral("Password configured (PBKDF2 hashed, stored securely)")
               : QStringLiteral("Password configured (legacy hash \u2014 set it again to upgrade)");
}

// The same condition as validate's first password refusal, evaluated live and without setting an
// error. With no password stored, unattended on and the field empty, it is true.
bool SettingsDialogModel::passwordWarning() const {
    const bool passwordKept = settings_.hasUnattendedPassword() && !removePassword_;
    return unattended_ && !passwordKept && password_.isEmpty();
}

QString SettingsDialogModel::passwordLabel() const {
    return settings_.hasUnattendedPassword()
               ? QStringLiteral("New Unattended Password (leave blank to keep)")
               : QStringLiteral("Set Permanent Unattended Password");
}

QString SettingsDialogModel::defaultSignalingUrl() const { return resolveDefaultSignalingUrl(); }
QString SettingsDialogModel::defaultTurnUrl() const { return pellory::defaultTurnUrl(); }

// Each field is reloaded, so edits left behind by cancel are discarded. The password field always
// starts empty because the stored password is never read back.
void SettingsDialogModel::openDialog() {
    deviceName_ = settings_.deviceName();
    signalingUrl_ = settings_.signalingUrl();
    stunUrl_ = settings_.stunUrl();
    turnUrl_ = settings_.turnUrl();
    turnUser_ = settings_.turnUser();
    turnPass_ = settings_.turnPass();
    password_.clear();
    qualityPreset_ = settings_.qualityPresetText();
    touchInputMode_ = settings_.touchInputModeText();
    unattended_ = settings_.unattendedEnabled();
    showRemoteCursor_ = settings_.showRemoteCursor();
    adaptMobileResolution_ = settings_.adaptMobileResolution();
    showTopBar_ = settings_.showTopBar();
    showBottomBar_ = settings_.showBottomBar();
    showScrollBar_ = settings_.showScrollBar();
    runInBackground_ = settings_.runInBackground();
    launchAtStartup_ = settings_.launchAtStartup();
    startMinimized_ = settings_.startMinimized();
    allowUnencryptedSignaling_ = settings_.allowUnencryptedSignaling();
    removePassword_ = false;
    urlError_.reset();
    nameError_.reset();
    passwordError_.reset();
    saveError_.reset();
    saving_ = false;
    open_ = true;
    emit changed();
}

// Only the typed secrets and the remove flag are reset; the other fields keep their values until
// the next openDialog overwrites them.
void SettingsDialogModel::cancel() {
    open_ = false;
    password_.clear();
    turnPass_.clear();
    removePassword_ = false;
    emit changed();
}

// All three checks run on every call, so each field shows its own error at once. A trimmed URL
// longer than 2048 characters is refused before validateSignalingUrl runs.
bool SettingsDialogModel::validate() {
    urlError_ = signalingUrl_.trimmed().size() > kMaxUrlLength
                    ? std::optional<QString>(QStringLiteral("URL is too long"))
                    : validateSignalingUrl(signalingUrl_, allowUnencryptedSignaling_);
    const QString name = deviceName_.trimmed();
    if (name.isEmpty()) {
        nameError_ = QStringLiteral("Enter a name for this device");
    } else if (name.size() > kMaxDeviceNameLength) {
        nameError_ = QStringLiteral("Use at most %1 characters").arg(kMaxDeviceNameLength);
    } else {
        nameError_.reset();
    }
    const bool passwordKept = settings_.hasUnattendedPassword() && !removePassword_;
    // An empty field passes when unattended is off, or when a stored password is kept. A non-empty
    // password of 7 characters is refused.
    if (unattended_ && password_.isEmpty() && !passwordKept) {
        passwordError_ =
            QStringLiteral("Set a password to enable unattended access (or turn it off).");
    } else if (!password_.isEmpty() && password_.size() < 8) {
        passwordError_ = QStringLiteral("Use at least 8 characters.");
    } else {
        passwordError_.reset();
    }
    saveError_.reset();
    emit changed();
    return !urlError_ && !nameError_ && !passwordError_;
}

// The returned task is dropped; failures reach the dialog through saveError, not through the
// caller.
void SettingsDialogModel::save() {
    auto task = saveSettings();
    Q_UNUSED(task);
}

QCoro::Task<> SettingsDialogModel::saveSettings() {
    // saving_ stops a second save while one is still awaiting. A failed validation leaves the
    // dialog open with its errors shown.
    if (saving_ || !validate()) co_return;
    // alive_ is destroyed with the model, so after each await an expired pointer means no member
    // may be touched.
    std::weak_ptr<char> alive = alive_;
    // Captured before anything is stored, so that the comparison after saving can tell what the
    // server must be told.
    const QString previousUrl = settings_.signalingUrl().trimmed();
    const QString previousName = settings_.deviceName();
    const bool previousUnattended = settings_.unattendedEnabled();
    saving_ = true;
    emit changed();

    try {
        // The startup registration runs before the store because its result decides the stored
        // launchAtStartup value.
        auto configure =
            agent_.configureBackgroundService(runInBackground_, trayTooltip(settings_.deviceId()));
        co_await std::move(configure);
        if (alive.expired()) co_return;
        auto registerStart = agent_.setLaunchAtStartup(launchAtStartup_, startMinimized_);
        const bool startupSet = co_await std::move(registerStart);
        if (alive.expired()) co_return;

        ServerConfigUpdate update;
        update.deviceName = deviceName_;
        update.signalingUrl = signalingUrl_;
        update.allowUnencryptedSignaling = allowUnencryptedSignaling_;
        update.stunUrl = stunUrl_;
        update.turnUrl = turnUrl_;
        update.turnUser = turnUser_;
        update.turnPass = turnPass_;
        update.qualityPreset = qualityPresetFromText(qualityPreset_.toStdString());
        update.showRemoteCursor = showRemoteCursor_;
        // An unknown mode name is stored as trackpad.
        update.touchInputMode =
            touchInputModeFromName(touchInputMode_).value_or(TouchInputMode::trackpad);
        update.showTopBar = showTopBar_;
        update.showBottomBar = showBottomBar_;
        update.showScrollBar = showScrollBar_;
        update.runInBackground = runInBackground_;
        // The system refused: keep what it really does.
        update.launchAtStartup = startupSet ? launchAtStartup_ : settings_.launchAtStartup();
        update.startMinimized = startMinimized_;
        update.adaptMobileResolution = adaptMobileResolution_;
        auto store = settings_.updateServerConfig(update);
        co_await std::move(store);
        if (alive.expired()) co_return;

        // Three outcomes: remove the stored password, store a new one together with the unattended
        // flag, or only switch unattended on or off.
        if (removePassword_) {
            auto remove = settings_.removeUnattendedPassword();
            co_await std::move(remove);
        } else if (!password_.isEmpty()) {
            auto setPassword = settings_.setUnattendedPassword(password_, unattended_);
            co_await std::move(setPassword);
        } else {
            auto toggle = settings_.toggleUnattended(unattended_);
            co_await std::move(toggle);
        }
        if (alive.expired()) co_return;
    } catch (const std::exception& error) {
        if (alive.expired()) co_return;
        saving_ = false;
        saveError_ = QStringLiteral("Could not save settings: ") + QString::fromUtf8(error.what());
        emit changed();
        co_return;
    }

    // The trimmed URL must match the earlier one and signaling must not be disconnected. A changed
    // URL, or a disconnected service, leads to connect instead.
    const bool sameServer = settings_.signalingUrl().trimmed() == previousUrl &&
                            signaling_.state() != SignalingState::disconnected;
    if (sameServer) {
        if (settings_.deviceName() != previousName ||
            settings_.unattendedEnabled() != previousUnattended) {
            // Re-registering is needed only when the name or the unattended state changed, since
            // those are what the server knows of this desk.
            signaling_.sendRegistration();
        }
    } else {
        signaling_.connect();
    }
    saving_ = false;
    // A successful save closes the dialog and forgets the typed password.
    open_ = false;
    password_.clear();
    removePassword_ = false;
    emit changed();
}

}  // namespace pellory
