#pragma once

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace pellory {

// Unattended-access keys and proofs. Text is hashed as UTF-8; keys and proofs
// are lower-case hex.

// Version-1 key: hex SHA-256 of salt + ":" + password.
QString deriveUnattendedKey(const QString& salt, const QString& password);
// Version-2 key: hex PBKDF2-HMAC-SHA256 (32 bytes) with the password as the
// password and the salt's hex text itself (not the bytes it encodes) as the salt.
QString deriveUnattendedKeyV2(const QString& salt, const QString& password, int iterations);
// The same on a background worker, so the UI stays responsive; if the worker
// cannot run it, it is computed again on the calling thread.
QCoro::Task<QString> deriveUnattendedKeyV2Async(QString salt, QString password, int iterations);

// Version-1 proof: hex HMAC-SHA256(key text, nonce).
QString computeAuthProof(const QString& key, const QString& nonce);
// Version-2 proof: hex HMAC-SHA256(key text, nonce|sessionId|hostId|clientId),
// both IDs normalized.
QString computeAuthProofV2(const QString& clientId, const QString& hostId, const QString& key,
                           const QString& nonce, const QString& sessionId);

namespace detail {
// Starts the derivation on some worker; exposed so tests can make it fail.
using KeyWorker = std::function<QFuture<QString>(std::function<QString()>)>;
QCoro::Task<QString> deriveUnattendedKeyV2Async(QString salt, QString password, int iterations,
                                                KeyWorker worker);
}  // namespace detail

}  // namespace pellory
