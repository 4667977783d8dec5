/*
 * Makes and checks the salted HMAC-SHA256 records that the registration store keeps for device
 * secrets. hashNewSecret draws a 16-byte random salt and digests the secret under it.
 * secretMatches recomputes the digest with the stored salt and compares the two in constant time.
 * Both throw std::runtime_error when OpenSSL fails.
 */
#include "secret_hash.h"

#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace pellory::signal {
namespace {

constexpr std::size_t kSaltBytes = 16;

std::vector<unsigned char> digestOf(const std::vector<unsigned char>& salt,
                                    std::string_view secret) {
    // Sized for the largest digest OpenSSL produces, then cut to the length HMAC reports, which is
    // 32 bytes for SHA-256.
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()),
              reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), out.data(),
              &length))
        throw std::runtime_error("HMAC-SHA256 failed");
    out.resize(length);
    return out;
}

}  // namespace

SecretHash hashNewSecret(std::string_view secret) {
    SecretHash hash;
    hash.salt.resize(kSaltBytes);
    if (RAND_bytes(hash.salt.data(), static_cast<int>(hash.salt.size())) != 1)
        throw std::runtime_error("no random bytes for a salt");
    hash.digest = digestOf(hash.salt, secret);
    return hash;
}

bool secretMatches(const SecretHash& stored, std::string_view secret) {
    const auto digest = digestOf(stored.salt, secret);
    // CRYPTO_memcmp takes the same time wherever the bytes differ. The size check comes first, so
    // it never reads past a shorter stored digest.
    return digest.size() == stored.digest.size() &&
           CRYPTO_memcmp(digest.data(), stored.digest.data(), digest.size()) == 0;
}

}  // namespace pellory::signal
