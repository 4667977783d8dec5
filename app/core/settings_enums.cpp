#include "core/settings_enums.h"

namespace pellory {

QString qualityPresetName(QualityPreset preset) {
    switch (preset) {
        case QualityPreset::speed:
            return QStringLiteral("speed");
        case QualityPreset::quality:
            return QStringLiteral("quality");
        case QualityPreset::balanced:
            break;
    }
    return QStringLiteral("balanced");
}

std::optional<QualityPreset> qualityPresetFromName(const QString& name) {
    if (name == QLatin1String("speed")) return QualityPreset::speed;
    if (name == QLatin1String("balanced")) return QualityPreset::balanced;
    if (name == QLatin1String("quality")) return QualityPreset::quality;
    return std::nullopt;
}

QString touchInputModeName(TouchInputMode mode) {
    return mode == TouchInputMode::touchpad ? QStringLiteral("touchpad")
                                            : QStringLiteral("trackpad");
}

std::optional<TouchInputMode> touchInputModeFromName(const QString& name) {
    if (name == QLatin1String("trackpad")) return TouchInputMode::trackpad;
    if (name == QLatin1String("touchpad")) return TouchInputMode::touchpad;
    return std::nullopt;
}

}  // namespace pellory
