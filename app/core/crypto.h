#pragma once

#include <QByteArray>
#include <QString>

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

// Lower-case hexadecimal, two characters per byte.
QString toHex(const QByteArray& bytes);

// Compares without stopping at the first difference; false when the sizes differ.
bool constantTimeEquals(const QByteArray& a, const QByteArray& b);

}  // namespace pellory
