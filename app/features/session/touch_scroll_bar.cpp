/*
 * Drives the touch layout's on-screen scroll wheel and sends every scroll through the Scroll
 * callback as (0, dy). Holding an arrow sends one large step at once, then smaller steps from a
 * periodic clock timer until release. Dragging along the track gathers finger movement into
 * batches of scroll, while the thumb offset follows the finger within ±kThumbTravel and snaps back
 * when the drag ends. The static helpers map a stored 0..1 position to pixels inside the viewport,
 * keeping the wheel between the bar reserves.
 */
#include "features/session/touch_scroll_bar.h"

#include <algorithm>
#include <cmath>

namespace pellory {

namespace {
constexpr double kEdge = 8;
constexpr double kTrackGain = 3;
constexpr double kThumbGain = 0.45;

struct Ranges {
    double x;
    double y;
};
// For a 400×800 viewport with top 50 and bottom 60, rx = max(352, 8) − 8 = 344 and ry = max(800 −
// 60 − 248, 50) − 50 = 442. A non-positive range becomes 1 so that moveBy never divides by zero.
Ranges ranges(QSizeF viewport, double top, double bottom) {
    double rx = std::max(viewport.width() - 48, kEdge) - kEdge;
    double ry = std::max(viewport.height() - bottom - (TouchScrollBar::kHeight + 8), top) - top;
    return {rx > 0 ? rx : 1, ry > 0 ? ry : 1};
}
// NaN and infinite positions count as 0.
double unit(double v) { return std::clamp(std::isfinite(v) ? v : 0.0, 0.0, 1.0); }
}  // namespace

TouchScrollBar::TouchScrollBar(Clock& clock, Scroll scroll)
    : clock_(clock), scroll_(std::move(scroll)) {}

void TouchScrollBar::pressArrow(int direction) {
    if (direction == 0) return;
    holdDirection_ = direction > 0 ? 1 : -1;
    scroll_(0, holdDirection_ * kFirstStep);
    repeatTimer_ = clock_.periodic(kRepeat, [this] { scroll_(0, holdDirection_ * kRepeatStep); });
}

void TouchScrollBar::releaseArrow() {
    repeatTimer_.cancel();
    holdDirection_ = 0;
}

void TouchScrollBar::trackStart() {
    trackAccumulator_ = 0;
    trackActive_ = true;
}

void TouchScrollBar::trackUpdate(double dy) {
    if (!trackActive_) return;
    // Finger movement is inverted and multiplied by 3, so dy = −1 (finger up) adds +3 and scrolls
    // at once, while dy = −0.3 adds −0.9 and waits for a second move (−1.8).
    trackAccumulator_ += -dy * kTrackGain;
    if (std::abs(trackAccumulator_) >= 1.5) {
        scroll_(0, trackAccumulator_);
        trackAccumulator_ = 0;
    }
    thumbOffset_ = std::clamp(thumbOffset_ + dy * kThumbGain, -kThumbTravel, kThumbTravel);
}

void TouchScrollBar::trackEnd() {
    // The remainder below the 1.5 threshold is sent only if it reaches 0.5; smaller amounts are
    // dropped.
    if (std::abs(trackAccumulator_) >= 0.5) scroll_(0, trackAccumulator_);
    trackAccumulator_ = 0;
    thumbOffset_ = 0;
    trackActive_ = false;
}

QPointF TouchScrollBar::placement(QSizeF viewport, double top, double bottom, QPointF position) {
    const Ranges r = ranges(viewport, top, bottom);
    return {kEdge + unit(position.x()) * r.x, top + unit(position.y()) * r.y};
}

QPointF TouchScrollBar::moveBy(QSizeF viewport, double top, double bottom, QPointF position,
                               QPointF delta) {
    const Ranges r = ranges(viewport, top, bottom);
    // The pixel delta is divided by the range to give a fraction: 34.4 px over rx 344 adds 0.1,
    // and the result is clamped to 0..1.
    return {unit(unit(position.x()) + delta.x() / r.x), unit(unit(position.y()) + delta.y() / r.y)};
}

}  // namespace pellory
