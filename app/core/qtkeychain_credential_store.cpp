/*
 * Adapts QtKeychain's asynchronous jobs to the SecureCredentialStore callback interface. Each of
 * read, write and remove creates a job parented to the store and passes it to run. run sets the
 * key, connects `finished` with the store as the connection context, and starts the job. The job's
 * error code is then mapped to a CredentialResult, and the callback fires at most once.
 */
#include "core/qtkeychain_credential_store.h"

#include <qt6keychain/keychain.h>

namespace pellory {
namespace {

// Wires a job's `finished` to `done` exactly once (DeletePasswordJob can emit
// it twice) and starts it. `onOk` builds the success result from the job.
template <typename JobT, typename OnOk>
void run(QObject* owner, JobT* job, const QString& key, CredentialCallback done, OnOk onOk,
         bool missingIsOk) {
    // The job frees itself after finishing, so nothing here needs to keep or delete it.
    job->setAutoDelete(true);
    job->setKey(key);
    // The callback is shared so every copy of the lambda sees one slot; exchanging it for null on
    // the first emission makes any later emission return early.
    auto once = std::make_shared<CredentialCallback>(std::move(done));
    QObject::connect(
        job, &QKeychain::Job::finished, owner, [once, onOk, missingIsOk](QKeychain::Job* j) {
            if (!*once) return;
            auto cb = std::exchange(*once, nullptr);
            switch (j->error()) {
                case QKeychain::NoError:
                    cb(onOk(static_cast<JobT*>(j)));
                    return;
                // A delete passes missingIsOk = true, so a missing entry counts as success; a
                // missing read reports notFound.
                case QKeychain::EntryNotFound:
                    cb(missingIsOk ? CredentialResult::ok() : CredentialResult::notFound());
                    return;
                default:
                    // When QtKeychain gives no text, the numeric error code is used, so a failure
                    // always carries a description.
                    cb(CredentialResult::failed(
                        j->errorString().isEmpty()
                            ? QStringLiteral("keychain error %1").arg(int(j->error()))
                            : j->errorString()));
            }
        });
    job->start();
}

}  // namespace

QtKeychainCredentialStore::QtKeychainCredentialStore(QString service, QObject* parent)
    : QObject(parent), service_(std::move(service)) {}

void QtKeychainCredentialStore::read(const QString& key, CredentialCallback done) {
    auto* job = new QKeychain::ReadPasswordJob(service_, this);
    run(
        this, job, key, std::move(done),
        [](QKeychain::ReadPasswordJob* j) { return CredentialResult::ok(j->textData()); }, false);
}

void QtKeychainCredentialStore::write(const QString& key, const QString& value,
                                      CredentialCallback done) {
    auto* job = new QKeychain::WritePasswordJob(service_, this);
    job->setTextData(value);
    run(
        this, job, key, std::move(done),
        [](QKeychain::WritePasswordJob*) { return CredentialResult::ok(); }, false);
}

void QtKeychainCredentialStore::remove(const QString& key, CredentialCallback done) {
    auto* job = new QKeychain::DeletePasswordJob(service_, this);
    run(
        this, job, key, std::move(done),
        [](QKeychain::DeletePasswordJob*) { return CredentialResult::ok(); }, true);
}

// Uses the default service name and no parent; the caller owns the store through the unique_ptr.
std::unique_ptr<SecureCredentialStore> openSystemCredentialStore() {
    return std::make_unique<QtKeychainCredentialStore>();
}

}  // namespace pellory
