#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "base/clock.h"
#include "core/preferences_store.h"
#include "core/secure_credential_store.h"

namespace pellory {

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
    // True when the value was stored somewhere (secure store or fallback).
    QCoro::Task<bool> write(QString key, QString value);
    QCoro::Task<> remove(QString key);

    // In fallback mode for the rest of the run.
    bool broken() const { return broken_; }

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
};

}  // namespace pellory
