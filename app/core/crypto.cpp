/*
 * Wraps OpenSSL's libcrypto for random bytes, SHA-256, HMAC-SHA256, PBKDF2, incremental hashing,
 * hex text and constant-time comparison. Each function allocates its output at the digest or
 * requested size, throws std::runtime_error when OpenSSL reports failure, and throws
 * std::invalid_argument for impossible parameters. Sha256Hash keeps its OpenSSL digest context
 * behind a private Context, so its callers need no OpenSSL headers.
 */
#include "core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace pellory {
namespace {

const unsigned char* bytes(const QByteArray& a) {
    return reinterpret_cast<const unsigned char*>(a.constData());
}

}  // namespace

QByteArray secureRandomBytes(int count) {
    if (count < 0) throw std::invalid_argument("negative byte count");
    QByteArray out(count, Qt::Uninitialized);
    // A zero count returns an empty array without touching the random source.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1) {
        throw std::runtime_error("secure random source failed");
    }
    return out;
}

QByteArray sha256(const QByteArray& data) {
    QByteArray out(SHA256_DIGEST_LENGTH, Qt::Uninitialized);
    SHA256(bytes(data), static_cast<size_t>(data.size()),
           reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

QByteArray hmacSha256(const QByteArray& key, const QByteArray& message) {
    QByteArray out(SHA256_DIGEST_LENGTH, Qt::Uninitialized);
    unsigned int length = 0;
    // The written length is checked too, so a short output never leaves uninitialized bytes in the
    // result.
    if (!HMAC(EVP_sha256(), key.constData(), static_cast<int>(key.size()), bytes(message),
              static_cast<size_t>(message.size()), reinterpret_cast<unsigned char*>(out.data()),
              &length) ||
        length != SHA256_DIGEST_LENGTH) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return out;
}

QByteArray pbkdf2Sha256(const QByteArray& password, const QByteArray& salt, int iterations,
                        int length) {
    // Zero or negative values are rejected here rather than passed to OpenSSL.
    if (iterations < 1 || length < 1) throw std::invalid_argument("invalid PBKDF2 parameters");
    QByteArray out(length, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(password.constData(), static_cast<int>(password.size()), bytes(salt),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(), length,
                          reinterpret_cast<unsigned char*>(out.data())) != 1) {
        throw std::runtime_error("PBKDF2-HMAC-SHA256 failed");
    }
    return out;
}

struct Sha256Hash::Context {
    // The custom deleter frees the context with EVP_MD_CTX_free when the hash is destroyed, also
    // when the constructor throws.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256Hash::Sha256Hash() : context_(std::make_unique<Context>()) {
    if (!context_->md || EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 could not be started");
}

Sha256Hash::~Sha256Hash() = default;

void Sha256Hash::add(const char* data, std::size_t size) {
    if (size > 0 && EVP_DigestUpdate(context_->md.get(), data, size) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

QByteArray Sha256Hash::result() {
    QByteArray out(SHA256_DIGEST_LENGTH, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->md.get(), reinterpret_cast<unsigned char*>(out.data()),
                           &length) != 1 ||
        length != SHA256_DIGEST_LENGTH) {
        throw std::runtime_error("SHA-256 could not be finished");
    }
    return out;
}

QString toHex(const QByteArray& data) { return QString::fromLatin1(data.toHex()); }

bool constantTimeEquals(const QByteArray& a, const QByteArray& b) {
    // Equal sizes are required first; only then does CRYPTO_memcmp run, taking the same time
    // wherever the bytes differ.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.constData(), b.constData(), static_cast<size_t>(a.size())) == 0;
}

}  // namespace pellory
