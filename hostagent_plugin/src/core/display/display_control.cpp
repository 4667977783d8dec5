#include "display/display_control.h"

#include <cmath>
#include <optional>
#include <vector>

#include "display/restore_file.h"
#include "utf.h"

namespace remote_input {

namespace df = display_fields;

double scoreDisplayMode(std::uint32_t w, std::uint32_t h, std::uint32_t f, std::uint32_t targetW,
                        std::uint32_t targetH, std::uint32_t currentF) {
    double W = targetW, H = targetH;
    double dw = w, dh = h;
    return std::fabs(dh - H) / H + std::fabs(dw - W) / W +
           0.6 * std::fabs(dw / std::max(dh, 1.0) - W / H) + (f == currentF ? 0.0 : 0.05);
}

bool DisplayControl::setDisplayResolution(int displayIndex, int width, int height) {
    if (width < 640 || height < 480) return false;
    monitors_.refresh(true);
    const auto& monitors = monitors_.snapshot().monitors;
    std::u16string device;
    if (displayIndex >= 0 && displayIndex < static_cast<int>(monitors.size())) {
        device = monitors[static_cast<std::size_t>(displayIndex)].deviceName;
    } else if (!monitors.empty()) {
        device = monitors.front().deviceName;
    }

    std::optional<DisplayMode> current = backend_.currentMode(device);
    if (!current) return false;

    std::optional<DisplayMode> best;
    double bestScore = 0;
    std::uint32_t index = 0;
    for (;; ++index) {
        std::optional<DisplayMode> mode = backend_.enumMode(device, index);
        if (!mode) break;
        if (mode->bitsPerPixel != current->bitsPerPixel) continue;
        if (mode->width < 640 || mode->height < 480) continue;
        if ((mode->fields & df::kOrientation) && (current->fields & df::kOrientation) &&
            mode->orientation != current->orientation) {
            continue;
        }
        double score = scoreDisplayMode(mode->width, mode->height, mode->frequency,
                                        static_cast<std::uint32_t>(width),
                                        static_cast<std::uint32_t>(height), current->frequency);
        if (!best || score < bestScore) {
            best = std::move(mode);
            bestScore = score;
        }
    }
    if (index == 0 || !best) return false;
    if (best->width == current->width && best->height == current->height) return true;

    if (!backend_.changeMode(device, *best, df::kFull, true)) return false;

    std::u16string key = device.empty() ? kPrimaryDeviceKey : device;
    bool madeEntry = false;
    if (saved_.find(key) == saved_.end()) {
        saved_[key] = *current;
        madeEntry = true;
        writeRestoreFile();
    }
    if (!backend_.changeMode(device, *best, df::kFull, false)) {
        if (madeEntry) {
            saved_.erase(key);
            writeRestoreFile();
        }
        return false;
    }
    monitors_.refresh(true);
    cursor_.reapplyIfHidden();
    return true;
}

void DisplayControl::restoreDisplayResolution() {
    if (saved_.empty()) return;
    for (const auto& [key, mode] : saved_) {
        std::u16string device = key == kPrimaryDeviceKey ? std::u16string() : key;
        backend_.changeMode(device, mode, df::kFull, false);
    }
    saved_.clear();
    writeRestoreFile();
    monitors_.refresh(true);
    cursor_.reapplyIfHidden();
}

void DisplayControl::writeRestoreFile() {
    auto file = files_.restoreFile();
    if (!file) return;
    if (saved_.empty()) {
        StateFiles::remove(*file);
        return;
    }
    std::vector<RestoreEntry> entries;
    for (const auto& [key, mode] : saved_) {
        entries.push_back(RestoreEntry{utf16ToUtf8(key).value_or(std::string()), mode.width,
                                       mode.height, mode.bitsPerPixel, mode.frequency});
    }
    StateFiles::writeDurably(*file, formatRestoreFile(entries));
}

void DisplayControl::recoverAtStart() {
    auto file = files_.restoreFile();
    if (!file) return;
    std::optional<std::string> text = StateFiles::readAtMost(*file, 1024 * 1024);
    if (!text) return;
    for (const RestoreEntry& e : parseRestoreFile(*text)) {
        std::optional<std::u16string> device16 = utf8ToUtf16(e.device);
        if (!device16 || device16->empty()) continue;
        std::u16string device = *device16 == kPrimaryDeviceKey ? std::u16string() : *device16;
        std::optional<DisplayMode> current = backend_.currentMode(device);
        if (!current || (current->width == e.width && current->height == e.height)) continue;
        DisplayMode mode;
        mode.width = e.width;
        mode.height = e.height;
        mode.bitsPerPixel = e.bpp;
        mode.frequency = e.freq;
        std::uint32_t fields = df::kSizeOnly;
        if (e.bpp != 0) fields |= df::kBitsPerPixel;
        if (e.freq != 0) fields |= df::kFrequency;
        mode.fields = fields;
        backend_.changeMode(device, mode, fields, false);
    }
    StateFiles::remove(*file);
}

}  // namespace remote_input
