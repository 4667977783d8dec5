#pragma once

#include <QObject>
#include <QString>

#include <memory>

#include "core/secure_credential_store.h"

namespace pellory {

// The credential store through QtKeychain (libsecret on Linux, Credential
// Manager on Windows), with its default options: no insecure fallback of its
// own. Jobs still running when the store is destroyed are deleted with it and
// never call back.
class QtKeychainCredentialStore final : public QObject, public SecureCredentialStore {
public:
    explicit QtKeychainCredentialStore(QString service = QStringLiteral("Pellory"),
                                       QObject* parent = nullptr);

    void read(const QString& key, CredentialCallback done) override;
    void write(const QString& key, const QString& value, CredentialCallback done) override;
    void remove(const QString& key, CredentialCallback done) override;

private:
    QString service_;
};

std::unique_ptr<SecureCredentialStore> openSystemCredentialStore();

}  // namespace pellory
