#pragma once

#include <QMap>
#include <QString>
#include <QVariant>

#include "core/preferences_store.h"

namespace pellory::test {

// Preferences kept in memory, with typed values as given. `failWrites` makes
// every change report failure (a full disk, a read-only file).
class MemoryPreferencesStore final : public PreferencesStore {
public:
    std::optional<QVariant> value(const QString& key) const override {
        const auto it = values.constFind(key);
        if (it == values.cend()) return std::nullopt;
        return *it;
    }
    bool setValue(const QString& key, const QVariant& v) override {
        if (failWrites) return false;
        values.insert(key, v);
        return true;
    }
    bool remove(const QString& key) override {
        if (failWrites) return false;
        values.remove(key);
        return true;
    }

    QMap<QString, QVariant> values;
    bool failWrites = false;
};

// Hands calls on to a store the test owns (see CredentialStoreRef).
class PreferencesStoreRef final : public PreferencesStore {
public:
    explicit PreferencesStoreRef(PreferencesStore& target) : target_(target) {}
    std::optional<QVariant> value(const QString& key) const override { return target_.value(key); }
    bool setValue(const QString& key, const QVariant& v) override {
        return target_.setValue(key, v);
    }
    bool remove(const QString& key) override { return target_.remove(key); }

private:
    PreferencesStore& target_;
};

}  // namespace pellory::test
