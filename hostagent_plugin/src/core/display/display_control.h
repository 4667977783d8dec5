#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "display/cursor_control.h"
#include "display/display_backend.h"
#include "display/state_files.h"
#include "input/monitor_cache.h"

namespace remote_input {

// Device key to the mode the device had before the plug-in first changed
// it; ordered by UTF-16 code units.
using SavedDisplayModes = std::map<std::u16string, DisplayMode>;

inline const std::u16string kPrimaryDeviceKey = u"__PRIMARY__";

// Score of a candidate mode w x h at f against the target W x H and the
// current frequency F; smaller is better.
double scoreDisplayMode(std::uint32_t w, std::uint32_t h, std::uint32_t f, std::uint32_t targetW,
                        std::uint32_t targetH, std::uint32_t currentF);

// Switches displays to the closest mode for a session and puts them back,
// also after a crash (the restore file is written before any change).
class DisplayControl {
public:
    DisplayControl(DisplayBackend& backend, MonitorCache& monitors, CursorControl& cursor,
                   const StateFiles& files)
        : backend_(backend), monitors_(monitors), cursor_(cursor), files_(files) {}

    bool setDisplayResolution(int displayIndex, int width, int height);
    void restoreDisplayResolution();
    // At registration, before anything else: re-applies what a crashed run
    // left in the restore file and deletes it.
    void recoverAtStart();

    const SavedDisplayModes& saved() const { return saved_; }

private:
    void writeRestoreFile();

    DisplayBackend& backend_;
    MonitorCache& monitors_;
    CursorControl& cursor_;
    const StateFiles& files_;
    SavedDisplayModes saved_;
};

}  // namespace remote_input
