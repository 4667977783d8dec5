#include "core/mobile_resolution.h"

#include <algorithm>
#include <cmath>

namespace pellory {
namespace {

// Nearest integer, halves away from zero.
long long roundHalfAway(double v) { return std::llround(v); }

long long clampLL(long long v, long long lo, long long hi) { return std::clamp(v, lo, hi); }

// Nearest multiple of 8, halves upwards.
int toMultipleOf8(long long v) { return static_cast<int>(((v + 4) / 8) * 8); }

}  // namespace

QSize computeMobileTargetResolution(double devicePixelRatio, double width, double height) {
    if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height)) {
        return QSize(1280, 720);
    }
    // A broken ratio from the platform counts as the smallest allowed one.
    if (!std::isfinite(devicePixelRatio)) devicePixelRatio = 0;
    const double aspect = width / height;
    long long w = 0;
    long long h = 0;
    if (height > width) {
        w = clampLL(roundHalfAway(width * std::clamp(devicePixelRatio, 1.5, 2.2)), 720, 1080);
        h = clampLL(roundHalfAway(static_cast<double>(w) / aspect), 1024, 1920);
    } else {
        w = clampLL(roundHalfAway(width * std::clamp(devicePixelRatio, 1.25, 1.8)), 1024, 1366);
        h = clampLL(roundHalfAway(static_cast<double>(w) / aspect), 600, 900);
    }
    return QSize(toMultipleOf8(w), toMultipleOf8(h));
}

}  // namespace pellory
