/*
 * Forwards every call to the stored preferences, except reads of the signaling URL while
 * overridden_ holds.
 */
#include "one_run_preferences.h"

#include "core/preference_keys.h"

namespace pellory {

OneRunPreferences::OneRunPreferences(std::unique_ptr<PreferencesStore> stored, QString signalingUrl)
    : stored_(std::move(stored)), signalingUrl_(std::move(signalingUrl)) {}

std::optional<QVariant> OneRunPreferences::value(const QString& key) const {
    if (overridden_ && key == keys::kSignalingUrl) return QVariant(signalingUrl_);
    return stored_->value(key);
}

bool OneRunPreferences::setValue(const QString& key, const QVariant& value) {
    if (key == keys::kSignalingUrl && overridden_) {
        if (value.toString().trimmed() == signalingUrl_) return true;
        overridden_ = false;
    }
    return stored_->setValue(key, value);
}

bool OneRunPreferences::remove(const QString& key) {
    // Removing the URL ends the override as well.
    if (key == keys::kSignalingUrl) overridden_ = false;
    return stored_->remove(key);
}

}  // namespace pellory
