/*
 * Converts the touch input mode and quality preset enums to and from the names under which
 * settings are stored.
 */
#include "core/settings_enums.h"

namespace pellory {

QString touchInputModeName(TouchInputMode mode) {
    // Any value other than touchpad maps to "trackpad".
    return mode == TouchInputMode::touchpad ? QStringLiteral("touchpad")
                                            : QStringLiteral("trackpad");
}

std::optional<TouchInputMode> touchInputModeFromName(const QString& name) {
    // Matching is case-sensitive, so "Trackpad" gives nothing.
    if (name == QLatin1String("trackpad")) return TouchInputMode::trackpad;
    if (name == QLatin1String("touchpad")) return TouchInputMode::touchpad;
    return std::nullopt;
}

QString qualityPresetValueName(QualityPreset preset) {
    const std::string_view name = qualityPresetName(preset);
    // Uses the view's length, so the name need not be null-terminated.
    return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

}  // namespace pellory
