#pragma once

#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "base/clock.h"
#include "core/preferences_store.h"
#include "core/secure_credential_store.h"

namespace pellory {

// What a checked read of one secret found. `unknown`: the secure store failed
// or did not answer and the fallback holds no copy, so whether the secret
// exists is not known. A caller must never treat that as "absent".
struct SecretLookup {
    enum class Status { found, absent, unknown };
    Status status = Status::unknown;
    QString value;  // when found

    bool operator==(const SecretLookup&) const = default;
};

// Keeps secrets in the operating system's credential store. The first failure
// (or a call that does not answer within the time limit) switches it, for the
// rest of the run, to a fallback: the preferences store under
// "pel_secret_fallback_" + key. Nothing here ever logs a value, and no failure
// reaches the caller.
class SecureSecretStore {
public:
    static constexpr Millis kDefaultCallLimit{10000};

    SecureSecretStore(PreferencesStore& prefs, SecureCredentialStore& secure, Clock& clock,
                      Millis callLimit = kDefaultCallLimit);

    QCoro::Task<std::optional<QString>> read(QString key);
    // Like read, but tells "absent" from "could not be read". Asks the secure
    // store up to `attempts` times, `pause` apart, even in fallback mode (a
    // fallback copy written in this run is taken without asking): a keyring
    // that is still starting often answers a moment later. For secrets whose
    // loss costs the user something, such as the device secret.
    QCoro::Task<SecretLookup> lookup(QString key, int attempts = 1, Millis pause = Millis{0});
    // True when the value was stored somewhere (secure store or fallback).
    QCoro::Task<bool> write(QString key, QString value);
    QCoro::Task<> remove(QString key);

    // In fallback mode for the rest of the run.
    bool broken() const { return broken_; }
    // Called once, when the store switches to its fallback (so that the user
    // can be told that secrets now sit in the plain preferences).
    void setOnBroken(std::function<void()> onBroken) { onBroken_ = std::move(onBroken); }

    static QString fallbackKey(const QString& key);

private:
    enum class Op { read, write, remove };
    QCoro::Task<CredentialResult> call(Op op, QString key, QString value = {});
    void markBroken(const QString& error);

    PreferencesStore& prefs_;
    SecureCredentialStore& secure_;
    Clock& clock_;
    Millis callLimit_;
    bool broken_ = false;
    std::function<void()> onBroken_;
};

}  // namespace pellory
