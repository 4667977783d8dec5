#pragma once

#include <QSettings>
#include <QString>

#include <memory>

#include "core/preferences_store.h"

namespace pellory {

// Preferences in a QSettings INI file. Every change is written to disk before
// the call returns. The file is kept owner-only (0600): while the secure store
// is in fallback mode it holds secrets.
class QSettingsPreferencesStore final : public PreferencesStore {
public:
    explicit QSettingsPreferencesStore(const QString& iniPath);

    std::optional<QVariant> value(const QString& key) const override;
    bool setValue(const QString& key, const QVariant& value) override;
    bool remove(const QString& key) override;
    void refresh() override;

    QString fileName() const { return settings_.fileName(); }

private:
    bool commit();

    mutable QSettings settings_;
};

// The production preferences file: <config dir>/Pellory/pellory.ini.
QString defaultPreferencesPath();
std::unique_ptr<PreferencesStore> openDefaultPreferences();

}  // namespace pellory
