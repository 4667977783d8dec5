#pragma once

#include <QString>

#include <optional>

#include "services/wire/quality_preset.h"

namespace pellory {

// How a one-finger drag on a touch screen moves the remote pointer. Stored by
// value name.
enum class TouchInputMode { trackpad, touchpad };

QString touchInputModeName(TouchInputMode mode);
// Only the exact value names; nothing when the text is none of them.
std::optional<TouchInputMode> touchInputModeFromName(const QString& name);

// QualityPreset (services/quality_preset.h) by its value name, as QString.
QString qualityPresetValueName(QualityPreset preset);

}  // namespace pellory
