/*
 * Keeps a snapshot of the monitor layout from the backend and turns a position, given as fractions
 * of one monitor, into desktop pixels and into coordinates scaled 0..65535 across the whole
 * virtual desktop. refresh re-enumerates only when forced, when never filled, when the list is
 * empty or when the last enumeration is at least a second old. mapNormalizedPosition works on
 * whatever snapshot it is handed.
 */
#include "input/monitor_cache.h"

#include <algorithm>
#include <cmath>

namespace remote_input {

void MonitorCache::refresh(bool force) {
    std::uint64_t now = backend_.tickCountMs();
    // The subtraction is unsigned, so a tick counter that went backwards wraps to a huge
    // difference and forces a new enumeration.
    if (!force && valid_ && !snapshot_.monitors.empty() && now - lastTick_ < 1000) return;
    snapshot_ = backend_.enumerateMonitors();
    // The virtual size stays at least 1 even when enumeration reports none.
    snapshot_.virtualWidth = std::max(snapshot_.virtualWidth, 1);
    snapshot_.virtualHeight = std::max(snapshot_.virtualHeight, 1);
    lastTick_ = now;
    valid_ = true;
}

namespace {
double clamp01(double v) {
    // Written as !(v >= 0) so that NaN also maps to 0; values above 1 become 1.
    if (!(v >= 0.0)) return 0.0;
    return std::min(v, 1.0);
}
}  // namespace

PointerTarget mapNormalizedPosition(const MonitorSnapshot& screen, double x, double y,
                                    int displayIndex) {
    ScreenRect r{0, 0, screen.primaryWidth, screen.primaryHeight};
    if (displayIndex >= 0 && displayIndex < static_cast<int>(screen.monitors.size())) {
        r = screen.monitors[static_cast<std::size_t>(displayIndex)].rect;
    }
    x = clamp01(x);
    y = clamp01(y);
    PointerTarget t;
    // Spans up to the rect's last pixel: for left 1920 and right 3840, x = 1 gives 1920 + 1919 =
    // 3839.
    t.px = r.left + x * std::max(r.right - r.left - 1, 1);
    t.py = r.top + y * std::max(r.bottom - r.top - 1, 1);
    // Adding 0.5 before floor rounds to nearest: with virtualLeft 0, width 3840 and px 3839, the
    // result is 3839 * 65535 / 3839 = 65535.
    t.nx = static_cast<int>(std::floor(
        (t.px - screen.virtualLeft) * 65535.0 / std::max(screen.virtualWidth - 1, 1) + 0.5));
    t.ny = static_cast<int>(std::floor(
        (t.py - screen.virtualTop) * 65535.0 / std::max(screen.virtualHeight - 1, 1) + 0.5));
    return t;
}

}  // namespace remote_input
