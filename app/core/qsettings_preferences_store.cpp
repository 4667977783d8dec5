#include "core/qsettings_preferences_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace pellory {
namespace {

constexpr auto kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Creates the file (and its folder) owner-only before QSettings first writes
// it; QSettings replaces the file on save and keeps the permissions it finds.
void prepareOwnerOnlyFile(const QString& path) {
    const QFileInfo info(path);
    QDir().mkpath(info.absolutePath());
    if (!info.exists()) {
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::NewOnly, kOwnerOnly)) f.close();
    }
    QFile::setPermissions(path, kOwnerOnly);
}

}  // namespace

QSettingsPreferencesStore::QSettingsPreferencesStore(const QString& iniPath)
    : settings_((prepareOwnerOnlyFile(iniPath), iniPath), QSettings::IniFormat) {}

std::optional<QVariant> QSettingsPreferencesStore::value(const QString& key) const {
    if (!settings_.contains(key)) return std::nullopt;
    return settings_.value(key);
}

bool QSettingsPreferencesStore::setValue(const QString& key, const QVariant& value) {
    settings_.setValue(key, value);
    return commit();
}

bool QSettingsPreferencesStore::remove(const QString& key) {
    if (!settings_.contains(key)) return true;
    settings_.remove(key);
    return commit();
}

void QSettingsPreferencesStore::refresh() {
    // QSettings keeps what it read; sync() reads the file again when it
    // changed on disk (and writes nothing when this side changed nothing).
    settings_.sync();
}

bool QSettingsPreferencesStore::commit() {
    settings_.sync();
    // Defends against a file someone else created with looser permissions.
    QFile::setPermissions(settings_.fileName(), kOwnerOnly);
    return settings_.status() == QSettings::NoError;
}

QString defaultPreferencesPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Pellory/pellory.ini");
}

std::unique_ptr<PreferencesStore> openDefaultPreferences() {
    return std::make_unique<QSettingsPreferencesStore>(defaultPreferencesPath());
}

}  // namespace pellory
