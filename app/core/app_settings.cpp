/*
 * Keeps every persisted setting of the desk in memory and loads, migrates and saves it through two
 * stores: plain values go to the PreferencesStore, and secrets go through a SecureSecretStore
 * layered over it. load() must run first. It fills each field, moves values that older layouts
 * kept in plain preferences into the secure store, and fetches or creates the device secret. The
 * setters assign the field, write the preference and then emit changed(). The address book is
 * stored as a JSON array in the preferences, while its passwords sit in a separate secure JSON
 * object keyed by normalized desk ID. warnings_ is a deduplicated, ordered list whose changes are
 * signalled by warningsChanged().
 */
#include "core/app_settings.h"

#include <QRegularExpression>
#include <QSysInfo>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/identity.h"
#include "core/mobile_resolution.h"
#include "core/preference_keys.h"
#include "core/server_config.h"

namespace pellory {
namespace {

using json = nlohmann::ordered_json;
using namespace keys;

// Supplies the suffix of the default device name, giving for example "Pellory (LINUX)". On
// platforms not listed here, the upper-cased kernel type is used instead.
QString osNameUpper() {
#if defined(Q_OS_WIN)
    return QStringLiteral("WINDOWS");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("MACOS");
#elif defined(Q_OS_LINUX)
    return QStringLiteral("LINUX");
#else
    return QSysInfo::kernelType().toUpper();
#endif
}

// "low" and "high" are names of an older layout.
QualityPreset qualityFromStored(const std::optional<QString>& v) {
    // An absent value passes empty text to qualityPresetFromText, so that function alone decides
    // the result for a missing preference.
    return qualityPresetFromText(v.value_or(QString()).toStdString());
}

TouchInputMode touchFromStored(const std::optional<QString>& v) {
    // An absent optional compares unequal to every literal, so a missing preference falls through
    // to trackpad, as does any spelling other than these three.
    if (v == QLatin1String("touchpad") || v == QLatin1String("touch") ||
        v == QLatin1String("direct")) {
        return TouchInputMode::touchpad;
    }
    return TouchInputMode::trackpad;
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

bool isDeviceSecret(const QString& s) {
    // Only exactly 64 lowercase hex digits pass, and load and retryDeviceSecret replace a stored
    // value of any other shape with a new secret.
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]{64}$"));
    return re.match(s).hasMatch();
}

std::string utf8(const QString& s) { return s.toStdString(); }

// The address book as stored, or nothing when the text is absent, empty or
// not a JSON array of objects.
std::optional<std::vector<SavedDesk>> parseSavedDesks(const std::optional<QString>& text,
                                                      bool& hasLegacyPasswords) {
    hasLegacyPasswords = false;
    if (!text || text->isEmpty()) return std::nullopt;
    // Parsing with exceptions disabled returns a discarded value for malformed text instead of
    // throwing, which the next line checks.
    const json parsed = json::parse(text->toStdString(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
    std::vector<SavedDesk> desks;
    for (const auto& item : parsed) {
        // A single non-object element rejects the whole book, and load then starts with an empty
        // address book.
        if (!item.is_object()) return std::nullopt;
        // This flag makes load rewrite the book through persistSavedDesks once parsing is done.
        if (item.contains("savedPassword")) hasLegacyPasswords = true;
        desks.push_back(SavedDesk::fromJson(item));
    }
    return desks;
}

// Normalized desk ID → password, from the secure "pel_saved_passwords".
// Anything unreadable gives an empty map.
std::vector<std::pair<QString, QString>> parseSavedPasswords(const std::optional<QString>& text) {
    std::vector<std::pair<QString, QString>> out;
    if (!text) return out;
    const json parsed = json::parse(text->toStdString(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return out;
    for (const auto& [id, value] : parsed.items()) {
        // Non-string or empty values are skipped, so the desk they belong to gets no remembered
        // password.
        if (value.is_string() && !value.get<std::string>().empty()) {
            out.emplace_back(QString::fromStdString(id),
                             QString::fromStdString(value.get<std::string>()));
        }
    }
    return out;
}

}  // namespace

nlohmann::ordered_json AuthChallengeParams::toJson() const {
    json j = json::object();
    // Version 1 yields an empty object, which adds no members to the challenge.
    if (version == 2) {
        j["v"] = 2;
        j["kdf"] = "pbkdf2-sha256";
        j["iter"] = iterations;
    }
    return j;
}

AppSettings::AppSettings(std::unique_ptr<PreferencesStore> prefs,
                         std::unique_ptr<SecureCredentialStore> credentials, Clock& clock,
                         QObject* parent, Millis secureCallLimit)
    : QObject(parent),
      prefs_(std::move(prefs)),
      credentials_(std::move(credentials)),
      clock_(clock),
      secrets_(
          std::make_unique<SecureSecretStore>(*prefs_, *credentials_, clock_, secureCallLimit)),
      signalingUrl_(resolveDefaultSignalingUrl()),
      stunUrl_(defaultStunUrl()),
      turnUrl_(defaultTurnUrl()) {
    // Because raiseWarning ignores duplicates, repeated fallbacks of the secret store show the
    // warning only once.
    secrets_->setOnBroken([this] { raiseWarning(SettingsWarning::secretsInPlainFile); });
}

AppSettings::~AppSettings() = default;

void AppSettings::readUnattendedPreferences() {
    const PreferencesStore& p = *prefs_;
    unattendedEnabled_ = p.getBool(kUnattendedEnabled).value_or(false);
    unattendedSalt_ = p.getString(kUnattendedSalt).value_or(QString());
    // Any KDF text other than this exact name, including an absent one, selects version 1.
    unattendedKdfVersion_ = p.getString(kUnattendedKdf) == QLatin1String("pbkdf2-sha256") ? 2 : 1;
    const qint64 iter = p.getInt(kUnattendedIter).value_or(kDefaultIterations);
    // A stored count outside 1..INT_MAX cannot be narrowed to int, so it falls back to the
    // default; for example a stored 0 gives 100000.
    unattendedIterations_ = iter >= 1 && iter <= std::numeric_limits<int>::max()
                                ? static_cast<int>(iter)
                                : kDefaultIterations;
}

QCoro::Task<> AppSettings::load() {
    PreferencesStore& p = *prefs_;

    deviceId_ = p.getString(kDeviceId).value_or(QString());
    // Whether the identity is new later decides how many times the device secret is looked up and
    // whether a failed read may create a new one.
    const bool newIdentity = deviceId_.isEmpty();
    if (newIdentity) deviceId_ = generate9DigitId();
    // The ID is written back even when it was read from storage, so a freshly generated ID is
    // persisted before any await.
    p.setString(kDeviceId, deviceId_);

    // The default name is only kept in memory; it reaches the preferences at the next
    // updateServerConfig.
    deviceName_ = p.getString(kDeviceName)
                      .value_or(QStringLiteral("Pellory (") + osNameUpper() + QLatin1Char(')'));

    const std::optional<QString> storedUrl = p.getString(kSignalingUrl);
    signalingUrl_ = storedUrl.value_or(resolveDefaultSignalingUrl());
    const std::optional<bool> allowUnencrypted = p.getBool(kAllowUnencryptedSignaling);
    allowUnencryptedSignaling_ = allowUnencrypted.value_or(false);
    if (!allowUnencrypted && storedUrl &&
        signalingTransport(*storedUrl) == SignalingTransport::unencryptedRemote) {
        // Set up before plain ws:// to another computer needed the setting:
        // it keeps working, and the user is told this once.
        allowUnencryptedSignaling_ = true;
        p.setBool(kAllowUnencryptedSignaling, true);
        raiseWarning(SettingsWarning::unencryptedSignalingKept);
    }
    stunUrl_ = p.getString(kStunUrl).value_or(defaultStunUrl());
    turnUrl_ = p.getString(kTurnUrl).value_or(defaultTurnUrl());
    turnUser_ = p.getString(kTurnUser).value_or(QString());
    const std::optional<QString> plainTurnPass = p.getString(kTurnPass);
    // The secure copy takes precedence, and the plain one is used only when the secure read yields
    // nothing.
    if (auto secure = co_await secrets_->read(kTurnPass)) {
        turnPass_ = *secure;
    } else {
        turnPass_ = plainTurnPass.value_or(QString());
    }
    if (plainTurnPass) {
        // Older layouts kept it in the plain preferences: it moves to the
        // secure store now, not at some later save. In fallback mode the
        // "secure" copy is itself a preference, so the old one stays until a
        // real secure store has it.
        const bool stored = co_await secrets_->write(kTurnPass, turnPass_);
        // The plain copy is removed only if the write succeeded and the store is not in fallback
        // mode.
        if (stored && !secrets_->broken()) p.remove(kTurnPass);
    }

    // This reads the salt, KDF version and iteration count, while the key itself comes from the
    // secure store below.
    readUnattendedPreferences();

    qualityPreset_ = qualityFromStored(p.getString(kQualityPreset));
    showRemoteCursor_ = p.getBool(kShowRemoteCursor).value_or(false);
    touchInputMode_ = touchFromStored(p.getString(kTouchInputMode));
    adaptMobileResolution_ = p.getBool(kAdaptMobileResolution).value_or(false);
    showTopBar_ = p.getBool(kShowTopBar).value_or(true);
    showBottomBar_ = p.getBool(kShowBottomBar).value_or(true);
    showScrollBar_ = p.getBool(kShowScrollBar).value_or(true);
    scrollBarX_ = clamp01(p.getDouble(kScrollBarX).value_or(1.0));
    scrollBarY_ = clamp01(p.getDouble(kScrollBarY).value_or(0.5));
    runInBackground_ = p.getBool(kRunInBackground).value_or(true);
    launchAtStartup_ = p.getBool(kLaunchAtStartup).value_or(false);
    startMinimized_ = p.getBool(kStartMinimized).value_or(true);

    const QString legacyKey = p.getString(kUnattendedKey).value_or(QString());
    // A legacy plain key is taken as-is, so the secure store is not read for it in this branch.
    if (!legacyKey.isEmpty()) {
        unattendedKey_ = legacyKey;
        const bool stored = co_await secrets_->write(kUnattendedKey, legacyKey);
        // In fallback mode the "secure" copy is itself a preference, so the
        // old one stays until a real secure store has it.
        if (stored && !secrets_->broken()) p.remove(kUnattendedKey);
    } else {
        unattendedKey_ = (co_await secrets_->read(kUnattendedKey)).value_or(QString());
    }

    // Asking again only matters for an ID that the server may already know.
    auto secretRead = secrets_->lookup(kDeviceSecret, newIdentity ? 1 : kDeviceSecretReadAttempts,
                                       kDeviceSecretRetryPause);
    const SecretLookup secret = co_await std::move(secretRead);
    // A found value of the wrong shape fails this test and falls through to the last branch, where
    // it is replaced by a new secret.
    if (secret.status == SecretLookup::Status::found && isDeviceSecret(secret.value)) {
        deviceSecret_ = secret.value;
    } else if (secret.status == SecretLookup::Status::unknown && !newIdentity) {
        // A failed read is not "absent": a new secret would make the server
        // refuse this ID as another device's, and the desk would give itself
        // a new one. Keep the ID and stay offline until the secret is read.
        qWarning("Pellory: the device secret could not be read; the desk stays offline");
        deviceSecret_.clear();
        raiseWarning(SettingsWarning::deviceSecretUnreadable);
    } else {
        auto created = createDeviceSecret();
        co_await std::move(created);
    }

    bool legacyPasswords = false;
    // An unreadable or absent book becomes an empty list.
    savedDesks_ = parseSavedDesks(p.getString(kSavedDesks), legacyPasswords)
                      .value_or(std::vector<SavedDesk>{});
    const auto remembered = parseSavedPasswords(co_await secrets_->read(kSavedPasswords));
    // Each desk receives the remembered password whose key equals its deviceId; desks without a
    // match keep whatever fromJson gave them.
    for (auto& desk : savedDesks_) {
        const auto it = std::find_if(remembered.begin(), remembered.end(),
                                     [&](const auto& kv) { return kv.first == desk.deviceId; });
        if (it != remembered.end()) desk = desk.copyWith({.savedPassword = it->second});
    }
    // The book is rewritten only when legacy passwords were found, so an ordinary load writes
    // nothing to the address book.
    if (legacyPasswords) co_await persistSavedDesks();
    // A single changed() is emitted after the whole load.
    notify();
}

QCoro::Task<> AppSettings::createDeviceSecret() {
    deviceSecret_ = generateRandomHex(32);
    co_await secrets_->write(kDeviceSecret, deviceSecret_);
}

QCoro::Task<bool> AppSettings::retryDeviceSecret() {
    // If a secret is already present, nothing is read and the call reports success.
    if (hasDeviceSecret()) co_return true;
    // This is a single lookup using the store's default attempts, unlike the retries made in load.
    auto secretRead = secrets_->lookup(kDeviceSecret);
    const SecretLookup secret = co_await std::move(secretRead);
    // When the keychain still cannot answer, the warning stays up and the desk remains without a
    // secret.
    if (secret.status == SecretLookup::Status::unknown) co_return false;
    if (secret.status == SecretLookup::Status::found && isDeviceSecret(secret.value)) {
        deviceSecret_ = secret.value;
    } else {
        auto created = createDeviceSecret();
        co_await std::move(created);
    }
    // The warning is cleared whether the secret was found or newly created.
    clearWarning(SettingsWarning::deviceSecretUnreadable);
    notify();
    co_return true;
}

QStringList AppSettings::warningTexts() const {
    QStringList texts;
    for (const SettingsWarning w : warnings_) texts << settingsWarningText(w);
    return texts;
}

void AppSettings::raiseWarning(SettingsWarning warning) {
    // Duplicates are ignored, so each warning appears once and the list keeps the order in which
    // warnings were first raised.
    if (std::find(warnings_.begin(), warnings_.end(), warning) != warnings_.end()) return;
    warnings_.push_back(warning);
    emit warningsChanged();
}

void AppSettings::clearWarning(SettingsWarning warning) {
    // std::erase returns the number of removed elements, so the signal fires only when the warning
    // was actually present.
    if (std::erase(warnings_, warning) > 0) emit warningsChanged();
}

QString AppSettings::formattedDeviceId() const { return formatDeviceId(deviceId_); }

QString AppSettings::qualityPresetText() const { return qualityPresetValueName(qualityPreset_); }

QString AppSettings::touchInputModeText() const { return touchInputModeName(touchInputMode_); }

QCoro::Task<> AppSettings::regenerateIdentity() {
    deviceId_ = generate9DigitId();
    deviceSecret_ = generateRandomHex(32);
    // The new ID is written synchronously before the secret write is awaited.
    prefs_->setString(kDeviceId, deviceId_);
    co_await secrets_->write(kDeviceSecret, deviceSecret_);
    clearWarning(SettingsWarning::deviceSecretUnreadable);
    notify();
}

QCoro::Task<> AppSettings::updateServerConfig(ServerConfigUpdate u) {
    const QString name = u.deviceName.trimmed();
    // A blank name, or one made only of spaces, keeps the previous device name.
    if (!name.isEmpty()) deviceName_ = name;
    // The remaining strings are stored after trimming even when they are empty.
    signalingUrl_ = u.signalingUrl.trimmed();
    allowUnencryptedSignaling_ = u.allowUnencryptedSignaling;
    stunUrl_ = u.stunUrl.trimmed();
    turnUrl_ = u.turnUrl.trimmed();
    turnUser_ = u.turnUser.trimmed();
    turnPass_ = u.turnPass.trimmed();
    qualityPreset_ = u.qualityPreset;
    showRemoteCursor_ = u.showRemoteCursor;
    touchInputMode_ = u.touchInputMode;
    showTopBar_ = u.showTopBar;
    showBottomBar_ = u.showBottomBar;
    showScrollBar_ = u.showScrollBar;
    runInBackground_ = u.runInBackground;
    launchAtStartup_ = u.launchAtStartup;
    startMinimized_ = u.startMinimized;
    adaptMobileResolution_ = u.adaptMobileResolution;

    PreferencesStore& p = *prefs_;
    p.setString(kDeviceName, deviceName_);
    p.setString(kSignalingUrl, signalingUrl_);
    p.setBool(kAllowUnencryptedSignaling, allowUnencryptedSignaling_);
    p.setString(kStunUrl, stunUrl_);
    p.setString(kTurnUrl, turnUrl_);
    p.setString(kTurnUser, turnUser_);
    // The plain copy of an older layout goes only once the new value is kept.
    if (co_await secrets_->write(kTurnPass, turnPass_)) p.remove(kTurnPass);
    p.setString(kQualityPreset, qualityPresetValueName(qualityPreset_));
    p.setBool(kShowRemoteCursor, showRemoteCursor_);
    p.setString(kTouchInputMode, touchInputModeName(touchInputMode_));
    p.setBool(kShowTopBar, showTopBar_);
    p.setBool(kShowBottomBar, showBottomBar_);
    p.setBool(kShowScrollBar, showScrollBar_);
    p.setBool(kRunInBackground, runInBackground_);
    p.setBool(kLaunchAtStartup, launchAtStartup_);
    p.setBool(kStartMinimized, startMinimized_);
    p.setBool(kAdaptMobileResolution, adaptMobileResolution_);
    // The whole update emits one changed(), after every value has been written.
    notify();
}

QCoro::Task<> AppSettings::setQualityPreset(QualityPreset value) {
    qualityPreset_ = value;
    prefs_->setString(kQualityPreset, qualityPresetValueName(value));
    notify();
    co_return;
}

QCoro::Task<> AppSettings::setTouchInputMode(TouchInputMode value) {
    touchInputMode_ = value;
    prefs_->setString(kTouchInputMode, touchInputModeName(value));
    notify();
    co_return;
}

QCoro::Task<> AppSettings::storeBool(bool& field, QString key, bool value) {
    // Shared by the boolean setters, it writes and notifies even when the value is unchanged.
    field = value;
    prefs_->setBool(key, value);
    notify();
    co_return;
}

QCoro::Task<> AppSettings::setShowRemoteCursor(bool v) {
    return storeBool(showRemoteCursor_, kShowRemoteCursor, v);
}
QCoro::Task<> AppSettings::setAdaptMobileResolution(bool v) {
    return storeBool(adaptMobileResolution_, kAdaptMobileResolution, v);
}
QCoro::Task<> AppSettings::setShowTopBar(bool v) { return storeBool(showTopBar_, kShowTopBar, v); }
QCoro::Task<> AppSettings::setShowBottomBar(bool v) {
    return storeBool(showBottomBar_, kShowBottomBar, v);
}
QCoro::Task<> AppSettings::setShowScrollBar(bool v) {
    return storeBool(showScrollBar_, kShowScrollBar, v);
}
QCoro::Task<> AppSettings::setLaunchAtStartup(bool v) {
    return storeBool(launchAtStartup_, kLaunchAtStartup, v);
}
QCoro::Task<> AppSettings::setRunInBackground(bool v) {
    return storeBool(runInBackground_, kRunInBackground, v);
}

QCoro::Task<> AppSettings::setScrollBarPosition(double x, double y) {
    // NaN (a broken gesture) keeps the old coordinate rather than storing garbage.
    scrollBarX_ = std::isnan(x) ? scrollBarX_ : clamp01(x);
    scrollBarY_ = std::isnan(y) ? scrollBarY_ : clamp01(y);
    prefs_->setDouble(kScrollBarX, scrollBarX_);
    prefs_->setDouble(kScrollBarY, scrollBarY_);
    notify();
    co_return;
}

// These are the same defaults that load uses when no position is stored.
QCoro::Task<> AppSettings::resetScrollBarPosition() { return setScrollBarPosition(1.0, 0.5); }

QCoro::Task<> AppSettings::applyTrayStateFromNative(std::optional<bool> launchAtStartup,
                                                    std::optional<bool> runInBackground) {
    bool any = false;
    // nullopt means the tray reported nothing for that setting; an unchanged value is neither
    // written nor notified.
    if (runInBackground && *runInBackground != runInBackground_) {
        runInBackground_ = *runInBackground;
        prefs_->setBool(kRunInBackground, runInBackground_);
        any = true;
    }
    if (launchAtStartup && *launchAtStartup != launchAtStartup_) {
        launchAtStartup_ = *launchAtStartup;
        prefs_->setBool(kLaunchAtStartup, launchAtStartup_);
        any = true;
    }
    if (any) notify();
    co_return;
}

void AppSettings::applyPresence(const nlohmann::ordered_json& statuses) {
    // A non-object input is ignored entirely.
    if (!statuses.is_object()) return;
    bool any = false;
    for (auto& desk : savedDesks_) {
        // Status keys are looked up by normalized desk ID as UTF-8.
        const auto it = statuses.find(utf8(normalizeDeviceId(desk.deviceId)));
        if (it == statuses.end() || !it->is_object()) continue;
        const auto isTrue = [&](const char* name) {
            const auto m = it->find(name);
            // A missing or non-boolean member counts as false, so a desk reported as {} is shown
            // offline and without unattended access.
            return m != it->end() && m->is_boolean() && m->get<bool>();
        };
        const bool online = isTrue("online");
        const bool unattended = isTrue("unattendedEnabled");
        // Presence is applied only in memory, nothing is written to the stores, and changed()
        // fires once if any desk changed.
        if (online != desk.isOnline || unattended != desk.unattendedEnabled) {
            desk.isOnline = online;
            desk.unattendedEnabled = unattended;
            any = true;
        }
    }
    if (any) notify();
}

std::optional<SavedDesk> AppSettings::findSavedDesk(const QString& deviceId) const {
    // Both sides are normalized, so two differently formatted forms of the same ID match.
    const QString id = normalizeDeviceId(deviceId);
    for (const auto& desk : savedDesks_) {
        if (normalizeDeviceId(desk.deviceId) == id) return desk;
    }
    return std::nullopt;
}

QCoro::Task<> AppSettings::upsertSavedDesk(SavedDesk desk) {
    const QString id = normalizeDeviceId(desk.deviceId);
    const auto it = std::find_if(savedDesks_.begin(), savedDesks_.end(), [&](const SavedDesk& d) {
        return normalizeDeviceId(d.deviceId) == id;
    });
    if (it != savedDesks_.end()) {
        *it = std::move(desk);
    } else {
        // New desks are inserted at the front of the list, while known ones keep their position.
        savedDesks_.insert(savedDesks_.begin(), std::move(desk));
    }
    co_await persistSavedDesks();
    notify();
}

QCoro::Task<> AppSettings::removeSavedDesk(QString deviceId) {
    const QString id = normalizeDeviceId(deviceId);
    // Every entry with a matching normalized ID is removed, and the book is persisted even when
    // nothing matched.
    std::erase_if(savedDesks_,
                  [&](const SavedDesk& d) { return normalizeDeviceId(d.deviceId) == id; });
    co_await persistSavedDesks();
    notify();
}

QCoro::Task<> AppSettings::persistSavedDesks() {
    json book = json::array();
    json passwords = json::object();
    for (const auto& desk : savedDesks_) {
        book.push_back(desk.toJson());
        // Desks with no password, or an empty one, leave no entry in the secure map.
        if (desk.savedPassword && !desk.savedPassword->isEmpty()) {
            passwords[utf8(normalizeDeviceId(desk.deviceId))] = utf8(*desk.savedPassword);
        }
    }
    // The book goes to the plain preferences, and the passwords to the secure store under
    // normalized IDs.
    prefs_->setString(kSavedDesks, QString::fromStdString(book.dump()));
    // When no password remains, the secure entry is removed rather than left as an empty object.
    if (passwords.empty()) {
        co_await secrets_->remove(kSavedPasswords);
    } else {
        co_await secrets_->write(kSavedPasswords, QString::fromStdString(passwords.dump()));
    }
}

std::vector<IceServerEntry> AppSettings::buildIceServers(
    const std::vector<IceServerEntry>& announced) const {
    // This combines the servers announced by the signaling server with the stored STUN and TURN
    // settings.
    return mergeIceServers(announced, stunUrl_, turnPass_, turnUrl_, turnUser_);
}

QSize AppSettings::computeMobileTargetResolution(double devicePixelRatio, double width,
                                                 double height) {
    // This static member forwards to the free function of the same name in this namespace.
    return pellory::computeMobileTargetResolution(devicePixelRatio, width, height);
}

}  // namespace pellory
