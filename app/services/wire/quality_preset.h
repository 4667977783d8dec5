#pragma once

#include <array>
#include <string_view>

namespace pellory {

// How the host's video is tuned: codec hints in the session descriptions,
// sender bitrates and the capture frame rate. Declared in the order the
// viewer lists them.
enum class QualityPreset { speed, balanced, quality };

inline constexpr std::array<QualityPreset, 3> kQualityPresets = {
    QualityPreset::speed, QualityPreset::balanced, QualityPreset::quality};

struct QualityPresetInfo {
    std::string_view valueName;
    std::string_view label;
    std::string_view description;
    int frameRate;
    int maxBitrateKbps;
    int startBitrateKbps;
    int minBitrateKbps;
    double scaleResolutionDownBy;
    std::string_view degradationPreference;
};

const QualityPresetInfo& qualityPresetInfo(QualityPreset preset);

// The name that travels in messages and is stored as the preference.
std::string_view qualityPresetName(QualityPreset preset);

// Reads a preset name leniently: "speed"/"low" mean speed, "quality"/"high"
// mean quality, anything else balanced.
QualityPreset qualityPresetFromText(std::string_view text);

}  // namespace pellory
