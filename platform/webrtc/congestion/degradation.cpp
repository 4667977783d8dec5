/*
 * Works out how much to shrink the picture or slow the frame rate when the bitrate falls short.
 * decideDegradation turns the ratio of target to needed bitrate into a scale and a frame rate,
 * following the policy. DegradationController keeps a level that steps one at a time, with
 * separate timers for stepping down and back up. It passes that level's bitrate, not the raw
 * target, to decideDegradation, so the picture changes only when the level does.
 */
#include "congestion/degradation.h"

#include <algorithm>
#include <cmath>

namespace pellory::webrtc {
namespace {

// Beyond a quarter of each side text is unreadable; below a few frames a
// second the pointer no longer follows the hand.
constexpr double kMaxScaleDown = 4.0;
constexpr double kMinFps = 5.0;

// Each level needs kLevelShare times the level before it; with 1000 kbps at full, level 2 needs
// 1000 × 0.7² = 490 kbps.
double neededAtLevel(int neededKbpsAtFull, int level) {
    return static_cast<double>(neededKbpsAtFull) *
           std::pow(DegradationController::kLevelShare, level);
}

}  // namespace

VideoDegradation decideDegradation(DegradationPolicy policy, int targetKbps, int neededKbpsAtFull,
                                   double maxFps) {
    // A zero or negative need, or a target that covers it, means no degradation.
    if (neededKbpsAtFull <= 0 || targetKbps >= neededKbpsAtFull) return {1.0, maxFps};
    // Flooring the target at 1 keeps the share above zero, so the square roots below stay finite.
    const double share =
        std::max(static_cast<double>(targetKbps), 1.0) / static_cast<double>(neededKbpsAtFull);
    // The floor never exceeds maxFps, so a low maximum is not raised.
    const double fpsFloor = std::min(maxFps, kMinFps);
    switch (policy) {
        case DegradationPolicy::MaintainFramerate:
            // Pixels scale with the square of the side.
            return {std::min(kMaxScaleDown, std::sqrt(1.0 / share)), maxFps};
        case DegradationPolicy::MaintainResolution:
            return {1.0, std::max(fpsFloor, maxFps * share)};
        case DegradationPolicy::Balanced:
            break;
    }
    // Half of the cut from the frame rate, half from the pixel count.
    const double each = std::sqrt(share);
    // At share 0.25 each factor is 0.5, so each side is divided by √2 ≈ 1.41 and 30 fps becomes
    // 15.
    return {std::min(kMaxScaleDown, std::sqrt(1.0 / each)), std::max(fpsFloor, maxFps * each)};
}

VideoDegradation DegradationController::update(std::int64_t nowMs, int targetKbps,
                                               int neededKbpsAtFull, double maxFps) {
    const double target = static_cast<double>(targetKbps);
    // With 1000 kbps needed at level 0, a target under 600 that lasts more than 2 s moves to level
    // 1.
    if (level_ < kMaxLevel && target < kStepDownBelow * neededAtLevel(neededKbpsAtFull, level_)) {
        if (!belowSinceMs_) belowSinceMs_ = nowMs;
        if (nowMs - *belowSinceMs_ > kStepDownAfterMs) {
            ++level_;
            belowSinceMs_.reset();
        }
    } else {
        belowSinceMs_.reset();
    }
    // This check uses the level just set above, so a single call never steps down and then
    // straight back up.
    if (level_ > 0 && target > kStepUpAbove * neededAtLevel(neededKbpsAtFull, level_ - 1)) {
        if (!aboveSinceMs_) aboveSinceMs_ = nowMs;
        if (nowMs - *aboveSinceMs_ > kStepUpAfterMs) {
            --level_;
            aboveSinceMs_.reset();
        }
    } else {
        aboveSinceMs_.reset();
    }
    // Level 0 sends the full picture even if the target is short, until the timer has stepped the
    // level.
    if (level_ == 0) return {1.0, maxFps};
    const double levelKbps = neededAtLevel(neededKbpsAtFull, level_);
    return decideDegradation(policy_, static_cast<int>(std::lround(levelKbps)), neededKbpsAtFull,
                             maxFps);
}

}  // namespace pellory::webrtc
