#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <memory>

namespace pellory {

// Thin wrappers over OpenSSL's libcrypto. Every function works on raw bytes;
// callers turn text into UTF-8 themselves.

// `count` bytes from the operating system's secure random source. Throws
// std::runtime_error if the source fails (never falls back to a weaker one).
QByteArray secureRandomBytes(int count);

QByteArray sha256(const QByteArray& data);
QByteArray hmacSha256(const QByteArray& key, const QByteArray& message);
// PBKDF2 (RFC 8018) with HMAC-SHA256 as its pseudo-random function.
QByteArray pbkdf2Sha256(const QByteArray& password, const QByteArray& salt, int iterations,
                        int length = 32);

// SHA-256 over data given piece by piece (OpenSSL's, which uses the CPU's
// SHA instructions where there are any: about ten times Qt's own on this
// project's machines). Not copyable; result() ends it.
class Sha256Hash {
public:
    Sha256Hash();
    ~Sha256Hash();
    Sha256Hash(const Sha256Hash&) = delete;
    Sha256Hash& operator=(const Sha256Hash&) = delete;

    void add(const char* data, std::size_t size);
    void add(const QByteArray& data) { add(data.constData(), std::size_t(data.size())); }
    // The 32-byte digest; nothing may be added afterwards.
    QByteArray result();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Lower-case hexadecimal, two characters per byte.
QString toHex(const QByteArray& bytes);

// Compares without stopping at the first difference; false when the sizes differ.
bool constantTimeEquals(const QByteArray& a, const QByteArray& b);

}  // namespace pellory
