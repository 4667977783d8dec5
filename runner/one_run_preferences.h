#pragma once

#include <QString>

#include <memory>

#include "core/preferences_store.h"

namespace pellory {

// The stored preferences with the signaling URL of --signaling-url laid over
// them for one run: reads of the URL give the override, and nothing of it is
// ever written. A save that writes the override URL back (the settings
// dialog saves every field, the URL it shows included) leaves the stored URL
// as it was. Once the user saves a different signaling URL, that value is
// the user's choice: it is stored and read as usual for the rest of the run.
class OneRunPreferences final : public PreferencesStore {
public:
    OneRunPreferences(std::unique_ptr<PreferencesStore> stored, QString signalingUrl);

    std::optional<QVariant> value(const QString& key) const override;
    bool setValue(const QString& key, const QVariant& value) override;
    bool remove(const QString& key) override;
    void refresh() override { stored_->refresh(); }

private:
    std::unique_ptr<PreferencesStore> stored_;
    QString signalingUrl_;
    bool overridden_ = true;
};

}  // namespace pellory
