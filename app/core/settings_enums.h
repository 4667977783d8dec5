#pragma once

#include <QString>

#include <optional>

namespace pellory {

// Stored and sent by value name.
enum class QualityPreset { speed, balanced, quality };
enum class TouchInputMode { trackpad, touchpad };

QString qualityPresetName(QualityPreset preset);
// Only the exact value names; nothing when the text is none of them.
std::optional<QualityPreset> qualityPresetFromName(const QString& name);

QString touchInputModeName(TouchInputMode mode);
std::optional<TouchInputMode> touchInputModeFromName(const QString& name);

}  // namespace pellory
