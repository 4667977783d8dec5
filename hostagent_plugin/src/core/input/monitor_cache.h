#pragma once

#include <cstdint>

#include "input/input_backend.h"

namespace remote_input {

// The monitor list, re-enumerated at most once a second for pointer moves.
class MonitorCache {
public:
    explicit MonitorCache(InputBackend& backend) : backend_(backend) {}

    void refresh(bool force);
    const MonitorSnapshot& snapshot() const { return snapshot_; }

private:
    InputBackend& backend_;
    MonitorSnapshot snapshot_;
    std::uint64_t lastTick_ = 0;
    bool valid_ = false;
};

// Maps a normalized position (0..1, clamped) on monitor `displayIndex`
// (the primary screen when the index is out of range) to the desktop.
PointerTarget mapNormalizedPosition(const MonitorSnapshot& screen, double x, double y,
                                    int displayIndex);

}  // namespace remote_input
