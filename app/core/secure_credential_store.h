#pragma once

#include <QString>

#include <functional>

namespace pellory {

// Outcome of one call to the operating system's credential store.
struct CredentialResult {
    enum class Status { ok, notFound, failed };
    Status status = Status::failed;
    QString value;  // read: the stored text when ok
    QString error;  // failed: a description (never contains a stored value)

    static CredentialResult ok(QString v = {}) { return {Status::ok, std::move(v), {}}; }
    static CredentialResult notFound() { return {Status::notFound, {}, {}}; }
    static CredentialResult failed(QString e) { return {Status::failed, {}, std::move(e)}; }
};

using CredentialCallback = std::function<void(const CredentialResult&)>;

// The operating system's secure credential store. Each call reports through
// `done`, normally once, from the caller's thread. A real store may call back
// late, twice, or never: callers bound every call themselves
// (SecureSecretStore does).
class SecureCredentialStore {
public:
    virtual ~SecureCredentialStore() = default;

    virtual void read(const QString& key, CredentialCallback done) = 0;
    virtual void write(const QString& key, const QString& value, CredentialCallback done) = 0;
    // Deleting a key that does not exist is a success.
    virtual void remove(const QString& key, CredentialCallback done) = 0;
};

}  // namespace pellory
