// Unattended access: the host's credential and proof check, and the client's
// remembered passwords of saved desks.
#include <QDateTime>

#include "core/app_settings.h"
#include "core/credentials.h"
#include "core/crypto.h"
#include "core/identity.h"
#include "core/preference_keys.h"

namespace pellory {

using namespace keys;

// Both the salt and the derived key must be present; either one alone counts as no password.
bool AppSettings::hasUnattendedPassword() const {
    return !unattendedSalt_.isEmpty() && !unattendedKey_.isEmpty();
}

// An empty password keeps the stored credential and only changes the enabled flag, which still
// stays off unless a credential already exists.
QCoro::Task<> AppSettings::setUnattendedPassword(QString password, bool enabled) {
    if (!password.isEmpty()) {
        // Sixteen random bytes give a 32-character hex salt, and that hex text itself is what the
        // key derivation salts with.
        const QString salt = generateRandomHex(16);
        const QString key = co_await deriveUnattendedKeyV2Async(salt, password, kDefaultIterations);
        // The secret store is written first: if it refuses, the throw leaves the fields, the
        // preferences and the previous password untouched.
        if (!co_await secrets_->write(kUnattendedKey, key)) {
            throw AppSettingsError("Could not store the unattended password securely");
        }
        unattendedSalt_ = salt;
        unattendedKey_ = key;
        unattendedKdfVersion_ = 2;
        unattendedIterations_ = kDefaultIterations;
        // Only the salt and the KDF parameters go to the preferences; removing kUnattendedKey
        // there leaves the derived key only in the secret store.
        prefs_->setString(kUnattendedSalt, salt);
        prefs_->setString(kUnattendedKdf, QStringLiteral("pbkdf2-sha256"));
        prefs_->setInt(kUnattendedIter, kDefaultIterations);
        prefs_->remove(kUnattendedKey);
    }
    // Enabling is honoured only with a credential in place, e.g. enabled=true with no salt yet
    // stores false.
    unattendedEnabled_ = enabled && hasUnattendedPassword();
    prefs_->setBool(kUnattendedEnabled, unattendedEnabled_);
    notify();
}

QCoro::Task<> AppSettings::toggleUnattended(bool enabled) {
    unattendedEnabled_ = enabled && hasUnattendedPassword();
    prefs_->setBool(kUnattendedEnabled, unattendedEnabled_);
    notify();
    co_return;
}

// Every field and preference is cleared whatever the keychain removal did, so access is off before
// the lookup below can throw.
QCoro::Task<> AppSettings::removeUnattendedPassword() {
    auto remove = secrets_->remove(kUnattendedKey);
    co_await std::move(remove);
    unattendedEnabled_ = false;
    unattendedSalt_.clear();
    unattendedKey_.clear();
    // Back to the version-1 defaults, so authChallengeParams() returns default parameters until a
    // new password is set.
    unattendedKdfVersion_ = 1;
    unattendedIterations_ = kDefaultIterations;
    prefs_->setBool(kUnattendedEnabled, false);
    prefs_->remove(kUnattendedSalt);
    prefs_->remove(kUnattendedKdf);
    prefs_->remove(kUnattendedIter);
    prefs_->remove(kUnattendedKey);
    notify();
    // A removal the keychain did not answer may leave its copy behind, and a
    // key derived from the password must not outlive the user's wish to
    // remove it unnoticed.
    auto check = secrets_->lookup(kUnattendedKey);
    const SecretLookup left = co_await std::move(check);
    // Any status but absent, a failed lookup included, throws; the local state is already cleared
    // by then.
    if (left.status != SecretLookup::Status::absent) {
        throw AppSettingsError(
            "Unattended access is off, but the system keychain did not confirm that the "
            "password's key was deleted");
    }
}

// Returns false only when the reloaded preferences say enabled but the salt or the key is missing.
QCoro::Task<bool> AppSettings::reloadUnattended() {
    prefs_->refresh();
    // The key first: until it is here, the fields stay as they were.
    auto reading = secrets_->read(kUnattendedKey);
    // A missing or unreadable secret becomes an empty key, which makes hasUnattendedPassword()
    // false.
    const QString key = (co_await std::move(reading)).value_or(QString());
    const bool wasEnabled = unattendedEnabled_;
    const QString oldSalt = unattendedSalt_;
    const QString oldKey = unattendedKey_;
    readUnattendedPreferences();
    // Set after the preference read so the secret store's key is the one kept.
    unattendedKey_ = key;
    // A change of KDF version or iteration count alone does not notify.
    if (unattendedEnabled_ != wasEnabled || unattendedSalt_ != oldSalt ||
        unattendedKey_ != oldKey) {
        notify();
    }
    co_return !unattendedEnabled_ || hasUnattendedPassword();
}

AuthChallengeParams AppSettings::authChallengeParams() const {
    // Only a version-2 credential yields its version and iteration count; any other version gets
    // default-constructed parameters.
    if (unattendedKdfVersion_ == 2) return AuthChallengeParams{2, unattendedIterations_};
    return AuthChallengeParams{};
}

bool AppSettings::verifyAuthProof(const QString& clientId, const QString& /*hostId*/,
                                  const QString& nonce, const QString& proof,
                                  const QString& sessionId) const {
    if (!unattendedActive()) return false;
    // The proof must be bound to this desk's own ID, whatever ID the request
    // was addressed to.
    const QString expected =
        unattendedKdfVersion_ == 2
            ? computeAuthProofV2(clientId, deviceId_, unattendedKey_, nonce, sessionId)
            : computeAuthProof(unattendedKey_, nonce);
    return constantTimeEquals(expected.toUtf8(), proof.toUtf8());
}

QCoro::Task<> AppSettings::rememberDeskPassword(QString deviceId, QString password,
                                                std::optional<QString> alias) {
    // Normalized first, so "123 456 789" and "123456789" name the same saved desk.
    const QString id = normalizeDeviceId(deviceId);
    SavedDesk base;
    // An existing desk keeps its alias and platform; the given alias only names a new one,
    // defaulting to the formatted ID such as "123 456 789".
    if (auto existing = findSavedDesk(id)) {
        base = *existing;
    } else {
        base.deviceId = id;
        base.alias = alias.value_or(formatDeviceId(id));
        base.platform = QStringLiteral("unknown");
    }
    // Built outside the co_await: GCC 12 destroys braced temporaries inside
    // a co_await expression twice.
    SavedDesk updated = base.copyWith({
        .savedPassword = password,
        .lastConnected = QDateTime::fromMSecsSinceEpoch(clock_.nowMs()),
        .isOnline = true,
        .unattendedEnabled = true,
    });
    co_await upsertSavedDesk(std::move(updated));
}

QCoro::Task<> AppSettings::clearSavedPassword(QString deviceId) {
    const auto desk = findSavedDesk(deviceId);
    // Nothing is written when the desk is unknown or has no non-empty saved password.
    if (!desk || !desk->savedPassword || desk->savedPassword->isEmpty()) co_return;
    SavedDesk updated = desk->copyWith({.clearPassword = true});
    co_await upsertSavedDesk(std::move(updated));
}

QCoro::Task<> AppSettings::requireProofV2(QString deviceId) {
    const auto desk = findSavedDesk(deviceId);
    // An unknown desk, or one that already requires version-2 proofs, causes no write.
    if (!desk || desk->requiresProofV2) co_return;
    SavedDesk updated = desk->copyWith({.requiresProofV2 = true});
    co_await upsertSavedDesk(std::move(updated));
}

}  // namespace pellory
