/*
 * Derives unattended-access keys from a salt and a password and signs challenge nonces with them
 * as hex HMAC proofs. The host keeps a derived key and checks a client's proof by computing the
 * same value; version 2 also binds the proof to the session and both desk IDs. The slow PBKDF2
 * derivation can run on a worker through the async wrapper, whose detail form takes the worker as
 * a parameter.
 */
#include "core/credentials.h"

#include <QtConcurrent/QtConcurrentRun>

#include <exception>

#include <qcoro/qcorofuture.h>

#include "core/crypto.h"
#include "core/identity.h"

namespace pellory {

QString deriveUnattendedKey(const QString& salt, const QString& password) {
    return toHex(sha256((salt + QLatin1Char(':') + password).toUtf8()));
}

QString deriveUnattendedKeyV2(const QString& salt, const QString& password, int iterations) {
    return toHex(pbkdf2Sha256(password.toUtf8(), salt.toUtf8(), iterations, 32));
}

QString computeAuthProof(const QString& key, const QString& nonce) {
    return toHex(hmacSha256(key.toUtf8(), nonce.toUtf8()));
}

QString computeAuthProofV2(const QString& clientId, const QString& hostId, const QString& key,
                           const QString& nonce, const QString& sessionId) {
    // Fields are joined by "|" in a fixed order; both sides must build the same text byte for
    // byte.
    const QString message = nonce + QLatin1Char('|') + sessionId + QLatin1Char('|') +
                            normalizeDeviceId(hostId) + QLatin1Char('|') +
                            normalizeDeviceId(clientId);
    return toHex(hmacSha256(key.toUtf8(), message.toUtf8()));
}

namespace detail {

QCoro::Task<QString> deriveUnattendedKeyV2Async(QString salt, QString password, int iterations,
                                                KeyWorker worker) {
    // Copies only: the worker must not touch anything the UI thread owns.
    auto job = [salt, password, iterations] {
        return deriveUnattendedKeyV2(salt, password, iterations);
    };
    std::optional<QString> result;
    try {
        QFuture<QString> future = worker(job);
        result = co_await future;
    } catch (const std::exception&) {
        result.reset();
    } catch (...) {
        result.reset();
    }
    // If starting or awaiting the worker threw, the key is derived here on the calling thread
    // instead; an error from this call reaches the caller.
    if (!result) result = job();
    co_return *result;
}

}  // namespace detail

QCoro::Task<QString> deriveUnattendedKeyV2Async(QString salt, QString password, int iterations) {
    return detail::deriveUnattendedKeyV2Async(
        std::move(salt), std::move(password), iterations,
        [](std::function<QString()> job) { return QtConcurrent::run(std::move(job)); });
}

}  // namespace pellory
