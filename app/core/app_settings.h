#pragma once

#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/ice_servers.h"
#include "core/preferences_store.h"
#include "core/saved_desk.h"
#include "core/secret_store.h"
#include "core/secure_credential_store.h"
#include "core/settings_enums.h"
#include "core/settings_warning.h"

namespace pellory {

// A failure the user must see (for example "Could not store the unattended
// password securely"); what() is the text to show.
class AppSettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every value of the settings dialog, as named values (updateServerConfig).
struct ServerConfigUpdate {
    QString deviceName;
    QString signalingUrl;
    QString stunUrl;
    QString turnUrl;
    QString turnUser;
    QString turnPass;
    QualityPreset qualityPreset = QualityPreset::balanced;
    bool showRemoteCursor = false;
    TouchInputMode touchInputMode = TouchInputMode::trackpad;
    bool showTopBar = true;
    bool showBottomBar = true;
    bool showScrollBar = true;
    bool runInBackground = true;
    bool launchAtStartup = false;
    bool startMinimized = true;
    bool adaptMobileResolution = false;
    bool allowUnencryptedSignaling = false;
};

// The extra members of the host's "auth_challenge": none for a version-1
// credential; "v", "kdf" and "iter" for version 2.
struct AuthChallengeParams {
    int version = 1;
    int iterations = 0;

    nlohmann::ordered_json toJson() const;
    bool operator==(const AuthChallengeParams&) const = default;
};

// The single in-memory owner of everything kept between runs: identity,
// device name, server settings, unattended-access credential, viewer and tray
// preferences, and the address book. Ordinary values live in the preferences
// store, secrets in the SecureSecretStore over it.
//
// Every operation stores what it changed before it notifies; `changed()` is
// emitted once per operation that changed something visible. All operations
// run on the UI thread. Errors of the preferences store are not caught here.
class AppSettings : public QObject {
    Q_OBJECT
    // Read-only views for QML; every change goes through the operations below.
    // Secrets (device secret, TURN password, unattended key) are not exposed.
    Q_PROPERTY(QString deviceId READ deviceId NOTIFY changed)
    Q_PROPERTY(QString formattedDeviceId READ formattedDeviceId NOTIFY changed)
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY changed)
    Q_PROPERTY(QString signalingUrl READ signalingUrl NOTIFY changed)
    Q_PROPERTY(bool allowUnencryptedSignaling READ allowUnencryptedSignaling NOTIFY changed)
    Q_PROPERTY(QString stunUrl READ stunUrl NOTIFY changed)
    Q_PROPERTY(QString turnUrl READ turnUrl NOTIFY changed)
    Q_PROPERTY(QString turnUser READ turnUser NOTIFY changed)
    Q_PROPERTY(bool unattendedEnabled READ unattendedEnabled NOTIFY changed)
    Q_PROPERTY(bool hasUnattendedPassword READ hasUnattendedPassword NOTIFY changed)
    Q_PROPERTY(QString qualityPreset READ qualityPresetText NOTIFY changed)
    Q_PROPERTY(bool showRemoteCursor READ showRemoteCursor NOTIFY changed)
    Q_PROPERTY(QString touchInputMode READ touchInputModeText NOTIFY changed)
    Q_PROPERTY(bool adaptMobileResolution READ adaptMobileResolution NOTIFY changed)
    Q_PROPERTY(bool showTopBar READ showTopBar NOTIFY changed)
    Q_PROPERTY(bool showBottomBar READ showBottomBar NOTIFY changed)
    Q_PROPERTY(bool showScrollBar READ showScrollBar NOTIFY changed)
    Q_PROPERTY(double scrollBarX READ scrollBarX NOTIFY changed)
    Q_PROPERTY(double scrollBarY READ scrollBarY NOTIFY changed)
    Q_PROPERTY(bool runInBackground READ runInBackground NOTIFY changed)
    Q_PROPERTY(bool launchAtStartup READ launchAtStartup NOTIFY changed)
    Q_PROPERTY(bool startMinimized READ startMinimized NOTIFY changed)
    // The texts of warnings(), for the screens to show.
    Q_PROPERTY(QStringList warnings READ warningTexts NOTIFY warningsChanged)

public:
    static constexpr int kDefaultIterations = 100000;
    // How often load asks the keychain for the device secret before the desk
    // stays offline; a keyring that is still starting often answers late.
    static constexpr int kDeviceSecretReadAttempts = 3;
    static constexpr Millis kDeviceSecretRetryPause{1000};

    // `credentials` is the operating system's secure store; `clock` gives the
    // time of remembered connections and bounds secure-store calls.
    AppSettings(std::unique_ptr<PreferencesStore> prefs,
                std::unique_ptr<SecureCredentialStore> credentials, Clock& clock,
                QObject* parent = nullptr,
                Millis secureCallLimit = SecureSecretStore::kDefaultCallLimit);
    ~AppSettings() override;

    // Fills every field from the stores, migrating older layouts. Called once
    // at start-up before anything else uses the object.
    QCoro::Task<> load();

    // --- fields ---
    const QString& deviceId() const { return deviceId_; }
    QString formattedDeviceId() const;
    const QString& deviceSecret() const { return deviceSecret_; }
    const QString& deviceName() const { return deviceName_; }
    const QString& signalingUrl() const { return signalingUrl_; }
    // ws:// to another computer may be used (see validateSignalingUrl).
    bool allowUnencryptedSignaling() const { return allowUnencryptedSignaling_; }
    const QString& stunUrl() const { return stunUrl_; }
    const QString& turnUrl() const { return turnUrl_; }
    const QString& turnUser() const { return turnUser_; }
    const QString& turnPass() const { return turnPass_; }
    bool unattendedEnabled() const { return unattendedEnabled_; }
    const QString& unattendedSalt() const { return unattendedSalt_; }
    const QString& unattendedKey() const { return unattendedKey_; }
    int unattendedKdfVersion() const { return unattendedKdfVersion_; }
    int unattendedIterations() const { return unattendedIterations_; }
    QualityPreset qualityPreset() const { return qualityPreset_; }
    QString qualityPresetText() const;  // the value name
    bool showRemoteCursor() const { return showRemoteCursor_; }
    TouchInputMode touchInputMode() const { return touchInputMode_; }
    QString touchInputModeText() const;  // the value name
    bool adaptMobileResolution() const { return adaptMobileResolution_; }
    bool showTopBar() const { return showTopBar_; }
    bool showBottomBar() const { return showBottomBar_; }
    bool showScrollBar() const { return showScrollBar_; }
    double scrollBarX() const { return scrollBarX_; }
    double scrollBarY() const { return scrollBarY_; }
    bool runInBackground() const { return runInBackground_; }
    bool launchAtStartup() const { return launchAtStartup_; }
    bool startMinimized() const { return startMinimized_; }
    const std::vector<SavedDesk>& savedDesks() const { return savedDesks_; }
    // The secure store is in fallback mode for the rest of the run.
    bool secureStoreBroken() const { return secrets_->broken(); }
    // Empty while the device secret could not be read (the desk must then not
    // register: see retryDeviceSecret).
    bool hasDeviceSecret() const { return !deviceSecret_.isEmpty(); }
    // What the user must be told about how settings are kept, oldest first,
    // each once; changes are signalled by warningsChanged().
    const std::vector<SettingsWarning>& warnings() const { return warnings_; }
    QStringList warningTexts() const;

    // --- identity and server settings ---
    // New device ID and device secret (the server said the ID belongs to
    // another device).
    QCoro::Task<> regenerateIdentity();
    // When load could not read the device secret: asks the keychain once
    // more. True when the desk has a secret afterwards (the stored one, or a
    // new one when the keychain now answers that there is none).
    QCoro::Task<bool> retryDeviceSecret();
    // Trims every string; an empty device name keeps the previous one. No URL
    // is validated here.
    QCoro::Task<> updateServerConfig(ServerConfigUpdate update);

    // --- single preferences ---
    QCoro::Task<> setQualityPreset(QualityPreset value);
    QCoro::Task<> setTouchInputMode(TouchInputMode value);
    QCoro::Task<> setShowRemoteCursor(bool value);
    QCoro::Task<> setAdaptMobileResolution(bool value);
    QCoro::Task<> setShowTopBar(bool value);
    QCoro::Task<> setShowBottomBar(bool value);
    QCoro::Task<> setShowScrollBar(bool value);
    QCoro::Task<> setLaunchAtStartup(bool value);
    QCoro::Task<> setRunInBackground(bool value);
    // Both clamped to 0..1.
    QCoro::Task<> setScrollBarPosition(double x, double y);
    QCoro::Task<> resetScrollBarPosition();
    // What the tray reported; never calls back into the host agent, so a
    // change made from the tray cannot echo. Notifies only on a change.
    QCoro::Task<> applyTrayStateFromNative(std::optional<bool> launchAtStartup,
                                           std::optional<bool> runInBackground);

    // --- address book ---
    // `statuses`: the "statuses" object of a presence result (desk ID →
    // {"online", "unattendedEnabled"}). Entries that are not objects are ignored.
    void applyPresence(const nlohmann::ordered_json& statuses);
    std::optional<SavedDesk> findSavedDesk(const QString& deviceId) const;
    // Replaces the entry with the same normalized ID in place, or inserts at the front.
    QCoro::Task<> upsertSavedDesk(SavedDesk desk);
    QCoro::Task<> removeSavedDesk(QString deviceId);

    // The ICE servers for a new peer connection: `announced` (from the
    // signaling server) merged with the stored STUN and TURN settings.
    std::vector<IceServerEntry> buildIceServers(const std::vector<IceServerEntry>& announced) const;

    static QSize computeMobileTargetResolution(double devicePixelRatio, double width,
                                               double height);

    // --- unattended access (host) ---
    bool hasUnattendedPassword() const;
    // Unattended access is in force: enabled and a password set.
    bool unattendedActive() const { return unattendedEnabled_ && hasUnattendedPassword(); }
    // A non-empty password replaces the credential (new salt, version-2 key);
    // an empty one only switches access. Throws AppSettingsError("Could not
    // store the unattended password securely") when the key cannot be stored.
    QCoro::Task<> setUnattendedPassword(QString password, bool enabled);
    QCoro::Task<> toggleUnattended(bool enabled);
    // Forgets the credential: the key leaves the secure store (and any
    // fallback copy), salt and parameters leave the preferences, unattended
    // access goes off. Throws AppSettingsError when the secure store cannot
    // confirm that its copy is gone; what is local is forgotten either way.
    QCoro::Task<> removeUnattendedPassword();
    // Reads the unattended-access settings again from the stores, after
    // another process (the command line) changed them while this one runs.
    // The new values replace the old ones all at once, so no proof is ever
    // checked against a mix. False when access is switched on but its key
    // could not be read: no proof is accepted then (unattendedActive()).
    QCoro::Task<bool> reloadUnattended();
    AuthChallengeParams authChallengeParams() const;
    // The host's check of a client's proof against the stored credential. The
    // host ID in the proof is always this desk's own ID.
    bool verifyAuthProof(const QString& clientId, const QString& hostId, const QString& nonce,
                         const QString& proof, const QString& sessionId) const;

    // --- remembered passwords (client) ---
    QCoro::Task<> rememberDeskPassword(QString deviceId, QString password,
                                       std::optional<QString> alias = std::nullopt);
    QCoro::Task<> clearSavedPassword(QString deviceId);
    // The saved desk accepted a version-2 proof: from now on it is held to
    // version 2 (SavedDesk::requiresProofV2). Nothing happens for a desk that
    // is not in the address book or is marked already.
    QCoro::Task<> requireProofV2(QString deviceId);

signals:
    void changed();
    void warningsChanged();

private:
    QCoro::Task<> persistSavedDesks();
    QCoro::Task<> storeBool(bool& field, QString key, bool value);
    void notify() { emit changed(); }
    void raiseWarning(SettingsWarning warning);
    void clearWarning(SettingsWarning warning);
    QCoro::Task<> createDeviceSecret();
    // The unattended-access fields as the preferences hold them (the key
    // comes from the secure store).
    void readUnattendedPreferences();

    std::unique_ptr<PreferencesStore> prefs_;
    std::unique_ptr<SecureCredentialStore> credentials_;
    Clock& clock_;
    std::unique_ptr<SecureSecretStore> secrets_;

    QString deviceId_;
    QString deviceSecret_;
    QString deviceName_ = QStringLiteral("Pellory Device");
    QString signalingUrl_;
    bool allowUnencryptedSignaling_ = false;
    QString stunUrl_;
    QString turnUrl_;
    QString turnUser_;
    QString turnPass_;
    bool unattendedEnabled_ = false;
    QString unattendedSalt_;
    QString unattendedKey_;
    int unattendedKdfVersion_ = 1;
    int unattendedIterations_ = kDefaultIterations;
    QualityPreset qualityPreset_ = QualityPreset::balanced;
    bool showRemoteCursor_ = false;
    TouchInputMode touchInputMode_ = TouchInputMode::trackpad;
    bool adaptMobileResolution_ = false;
    bool showTopBar_ = true;
    bool showBottomBar_ = true;
    bool showScrollBar_ = true;
    double scrollBarX_ = 1.0;
    double scrollBarY_ = 0.5;
    bool runInBackground_ = true;
    bool launchAtStartup_ = false;
    bool startMinimized_ = true;
    std::vector<SavedDesk> savedDesks_;
    std::vector<SettingsWarning> warnings_;
};

}  // namespace pellory
