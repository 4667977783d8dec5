#pragma once

#include <QString>

#include <memory>

#include "core/preferences_store.h"

namespace pellory {

// The stored preferences with the signaling URL of --signaling-url laid over
// them for one run: reads of the URL give the override, and nothing of it is
// ever written. Once the user saves a signaling URL (settings dialog), that
// value is stored and read as usual.
class OneRunPreferences final : public PreferencesStore {
public:
    OneRunPreferences(std::unique_ptr<PreferencesStore> stored, QString signalingUrl);

    std::optional<QVariant> value(const QString& key) const override;
    bool setValue(const QString& key, const QVariant& value) override;
    bool remove(const QString& key) override;

private:
    std::unique_ptr<PreferencesStore> stored_;
    QString signalingUrl_;
    bool overridden_ = true;
};

}  // namespace pellory
