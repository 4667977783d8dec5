/*
 * Holds the three fixed preset tables and maps between presets, their tables and their wire names.
 * qualityPresetInfo is the one lookup that qualityPresetName and the other users go through.
 */
#include "services/wire/quality_preset.h"

namespace pellory {
namespace {

// Fields follow QualityPresetInfo's order: speed runs at 60 fps with a maximum of 3500, a start of
// 2000 and a minimum of 800 kbit/s, and scales the resolution down by 1.25.
constexpr QualityPresetInfo kSpeed{
    "speed", "Speed", "Ultra-fast 60 FPS \u2022 sharp 80% scale \u2022 low latency",
    60,      3500,    2000,
    800,     1.25,    "maintain-framerate"};
constexpr QualityPresetInfo kBalanced{
    "balanced", "Balanced", "Crisp full HD \u2022 30 FPS \u2022 never blurs text",
    30,         6000,       4000,
    1500,       1.0,        "maintain-resolution"};
constexpr QualityPresetInfo kQuality{
    "quality", "Quality", "Ultra-sharp 1:1 text \u2022 60 FPS \u2022 up to 15 Mbps",
    60,        15000,     8000,
    3000,      1.0,       "maintain-resolution"};

}  // namespace

const QualityPresetInfo& qualityPresetInfo(QualityPreset preset) {
    // Any value other than speed or quality, balanced included, falls through to the balanced
    // table, so every QualityPreset value gets a table.
    switch (preset) {
        case QualityPreset::speed:
            return kSpeed;
        case QualityPreset::quality:
            return kQuality;
        case QualityPreset::balanced:
            break;
    }
    return kBalanced;
}

std::string_view qualityPresetName(QualityPreset preset) {
    return qualityPresetInfo(preset).valueName;
}

// Comparison is exact and case-sensitive, so "Speed" or "HIGH" reads as balanced.
QualityPreset qualityPresetFromText(std::string_view text) {
    if (text == "speed" || text == "low") return QualityPreset::speed;
    if (text == "quality" || text == "high") return QualityPreset::quality;
    return QualityPreset::balanced;
}

}  // namespace pellory
