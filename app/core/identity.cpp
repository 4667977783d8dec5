#include "core/identity.h"

#include "core/crypto.h"

namespace pellory {
namespace {

// A uniform value in [0, bound) from the secure source, by rejection so that
// no digit is more likely than another.
int uniformBelow(int bound) {
    const int limit = 256 - 256 % bound;
    for (;;) {
        const int v = static_cast<unsigned char>(secureRandomBytes(1).at(0));
        if (v < limit) return v % bound;
    }
}

}  // namespace

QString normalizeDeviceId(const QString& id) {
    QString out;
    out.reserve(id.size());
    for (QChar c : id) {
        if (!c.isSpace()) out.append(c);
    }
    return out;
}

QString formatDeviceId(const QString& id) {
    const QString n = normalizeDeviceId(id);
    if (n.size() != 9) return n;
    return n.left(3) + QLatin1Char(' ') + n.mid(3, 3) + QLatin1Char(' ') + n.mid(6);
}

QString generate9DigitId() {
    QString id;
    id.reserve(9);
    id.append(QChar('1' + uniformBelow(9)));
    for (int i = 0; i < 8; ++i) id.append(QChar('0' + uniformBelow(10)));
    return id;
}

QString generateRandomHex(int byteCount) { return toHex(secureRandomBytes(byteCount)); }

}  // namespace pellory
