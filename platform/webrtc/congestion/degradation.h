#pragma once

#include <cstdint>
#include <optional>

namespace pellory::webrtc {

// What a video sender gives up first when the bitrate does not carry the
// full picture: the resolution (keeping the frame rate), the frame rate
// (keeping text sharp), or some of both. The same choices as the API's
// DegradationPreference, kept apart so that this library needs no Qt.
enum class DegradationPolicy { MaintainFramerate, MaintainResolution, Balanced };

// How far to scale the picture down (each side divided by scaleDown) and the
// frame rate to send.
struct VideoDegradation {
    double scaleDown = 1.0;  // >= 1
    double fps = 0.0;

    bool operator==(const VideoDegradation&) const = default;
};

// What to give up so that a picture needing `neededKbpsAtFull` (full size,
// `maxFps`) fits in `targetKbps`, following the policy. The bitrate is
// taken as proportional to the pixel count and to the frame rate.
VideoDegradation decideDegradation(DegradationPolicy policy, int targetKbps, int neededKbpsAtFull,
                                   double maxFps);

// Steps the degradation down when the target stays well below what the
// current level needs, and back up when it stays near what the level above
// needs - slower up than down, so that a rate that dithers around one level
// does not make the picture pump.
class DegradationController {
public:
    // Each level asks for this share of the level above it.
    static constexpr double kLevelShare = 0.7;
    static constexpr int kMaxLevel = 6;
    static constexpr double kStepDownBelow = 0.6;
    static constexpr std::int64_t kStepDownAfterMs = 2000;
    static constexpr double kStepUpAbove = 0.9;
    static constexpr std::int64_t kStepUpAfterMs = 4000;

    explicit DegradationController(DegradationPolicy policy) : policy_(policy) {}

    void setPolicy(DegradationPolicy policy) { policy_ = policy; }
    // One estimate; returns what to send now.
    VideoDegradation update(std::int64_t nowMs, int targetKbps, int neededKbpsAtFull,
                            double maxFps);
    int level() const { return level_; }

private:
    DegradationPolicy policy_;
    int level_ = 0;
    std::optional<std::int64_t> belowSinceMs_;
    std::optional<std::int64_t> aboveSinceMs_;
};

}  // namespace pellory::webrtc
