#pragma once

#include <QString>
#include <QVariant>

#include <optional>

namespace pellory {

// The platform's key-value preferences store (strings, booleans, integers,
// doubles). Implementations keep QVariants; the typed getters restore the
// value type, because text-based stores (INI) give strings back after a
// restart. A value of an unusable type reads as absent.
class PreferencesStore {
public:
    virtual ~PreferencesStore() = default;

    virtual std::optional<QVariant> value(const QString& key) const = 0;
    // Each returns false when the store could not keep the change.
    virtual bool setValue(const QString& key, const QVariant& value) = 0;
    virtual bool remove(const QString& key) = 0;
    // Picks up what another process (the command line) wrote to the same
    // store since it was read. Stores that only this process sees need not.
    virtual void refresh() {}

    bool contains(const QString& key) const { return value(key).has_value(); }

    std::optional<QString> getString(const QString& key) const;
    std::optional<bool> getBool(const QString& key) const;
    std::optional<qint64> getInt(const QString& key) const;
    // Non-finite numbers read as absent.
    std::optional<double> getDouble(const QString& key) const;

    bool setString(const QString& key, const QString& v) { return setValue(key, QVariant(v)); }
    bool setBool(const QString& key, bool v) { return setValue(key, QVariant(v)); }
    bool setInt(const QString& key, qint64 v) { return setValue(key, QVariant(v)); }
    bool setDouble(const QString& key, double v) { return setValue(key, QVariant(v)); }
};

}  // namespace pellory
