/*
 * Implements the typed getters of PreferencesStore on top of its raw value() lookup. Each getter
 * accepts the native QVariant type and, for text, parses the trimmed string, so a value read back
 * as "true" or "42" still works; anything else yields nothing.
 */
#include "core/preferences_store.h"

#include <cmath>

namespace pellory {
namespace {

bool isText(const QVariant& v) {
    // Byte arrays count as text and are read through toString().
    return v.typeId() == QMetaType::QString || v.typeId() == QMetaType::QByteArray;
}

bool isInteger(const QVariant& v) {
    switch (v.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::Short:
        case QMetaType::UShort:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<QString> PreferencesStore::getString(const QString& key) const {
    const auto v = value(key);
    if (!v || !isText(*v)) return std::nullopt;
    return v->toString();
}

std::optional<bool> PreferencesStore::getBool(const QString& key) const {
    const auto v = value(key);
    if (!v) return std::nullopt;
    // An integer 1 is not a boolean here; only a real bool or the words true and false, in any
    // case, qualify.
    if (v->typeId() == QMetaType::Bool) return v->toBool();
    if (isText(*v)) {
        const QString s = v->toString().trimmed();
        if (s.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) return true;
        if (s.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) return false;
    }
    return std::nullopt;
}

std::optional<qint64> PreferencesStore::getInt(const QString& key) const {
    const auto v = value(key);
    if (!v) return std::nullopt;
    // Text like "4.5" fails toLongLong and reads as absent, and so does a stored double or bool.
    if (isInteger(*v)) return v->toLongLong();
    if (isText(*v)) {
        bool ok = false;
        const qint64 n = v->toString().trimmed().toLongLong(&ok);
        if (ok) return n;
    }
    return std::nullopt;
}

std::optional<double> PreferencesStore::getDouble(const QString& key) const {
    const auto v = value(key);
    if (!v) return std::nullopt;
    double d = 0;
    if (v->typeId() == QMetaType::Double || v->typeId() == QMetaType::Float || isInteger(*v)) {
        d = v->toDouble();
    } else if (isText(*v)) {
        bool ok = false;
        d = v->toString().trimmed().toDouble(&ok);
        if (!ok) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Text that parses to infinity or NaN is rejected here as well.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

}  // namespace pellory
