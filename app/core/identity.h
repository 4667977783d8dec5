#pragma once

#include <QString>

namespace pellory {

// The desk ID with every run of white space removed. Nothing else is checked
// or changed; every comparison of desk IDs uses this form.
QString normalizeDeviceId(const QString& id);

// "123 456 789" for a normalized ID of exactly nine characters; any other
// normalized text is returned unchanged.
QString formatDeviceId(const QString& id);

// A fresh nine-digit desk ID from the secure random source; never starts with 0.
QString generate9DigitId();

// `byteCount` secure random bytes as lower-case hex (two characters per byte).
QString generateRandomHex(int byteCount);

}  // namespace pellory
