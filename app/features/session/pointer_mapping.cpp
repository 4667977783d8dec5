/*
 * Geometry shared by the pointer code. It letterboxes the video into the viewport at its aspect
 * ratio and maps viewport points through the zoom/pan view into normalized video coordinates. It
 * keeps the pan inside the picture, computes pinch zoom and cursor follow, and tracks three mouse
 * buttons as a bit set.
 */
#include "features/session/pointer_mapping.h"

#include <algorithm>

namespace pellory {

namespace {
// Used when the video size is below 1 on either side, i.e. not known yet.
constexpr double kDefaultAspect = 16.0 / 9.0;
// Distance in pixels from each viewport edge that a followed cursor is kept away from.
constexpr double kFollowMargin = 44.0;
// A pinch ending at or below this zoom snaps back to the identity view.
constexpr double kZoomSnap = 1.01;
}  // namespace

std::optional<MappedPointer> normalizeInRect(QPointF local, QSizeF boxSize) {
    // The negated comparisons also reject NaN sizes.
    if (!(boxSize.width() > 0) || !(boxSize.height() > 0)) return std::nullopt;
    const double x = local.x() / boxSize.width();
    const double y = local.y() / boxSize.height();
    MappedPointer mapped;
    // Example: a 200×100 box and local (50, 120) give x 0.25 and y 1.2, so the point is outside,
    // with norm clamped to (0.25, 1).
    mapped.inside = x >= 0 && x <= 1 && y >= 0 && y <= 1;
    mapped.norm = QPointF(std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0));
    return mapped;
}

QRectF fitVideoBox(QSizeF viewport, QSizeF videoSize) {
    if (!(viewport.width() > 0) || !(viewport.height() > 0)) return {};
    const double aspect = videoSize.width() >= 1 && videoSize.height() >= 1
                              ? videoSize.width() / videoSize.height()
                              : kDefaultAspect;
    double width = viewport.width();
    double height = width / aspect;
    // The box fills the width unless that is too tall. Example: viewport 1000×400 with 1920×1080
    // video gives height 562.5, over 400, so the height becomes 400 and the width 711.1, centred
    // at x 144.4.
    if (height > viewport.height()) {
        height = viewport.height();
        width = height * aspect;
    }
    return QRectF((viewport.width() - width) / 2, (viewport.height() - height) / 2, width, height);
}

std::optional<MappedPointer> mapPointer(QPointF viewportPos, const QRectF& box,
                                        const ViewTransform& view) {
    if (box.isEmpty() || !(view.zoom > 0)) return std::nullopt;
    // Zoom and pan are undone first, then the point is taken relative to the letterboxed box.
    const QPointF local = view.fromScreen(viewportPos) - box.topLeft();
    return normalizeInRect(local, box.size());
}

QPointF clampPan(QPointF pan, QSizeF viewport, double zoom) {
    // The pan stays between viewport × (1 − zoom) and 0, so the picture covers the viewport.
    // Example: width 800 at zoom 2 allows x in [-800, 0]. At zoom 1 or below the pan is the
    // origin.
    if (zoom <= 1) return {};
    const double minX = viewport.width() * (1 - zoom);
    const double minY = viewport.height() * (1 - zoom);
    return QPointF(std::clamp(pan.x(), minX, 0.0), std::clamp(pan.y(), minY, 0.0));
}

ViewTransform pinchZoom(const ViewTransform& view, double scale, QPointF focal, QPointF focalMove,
                        QSizeF viewport) {
    if (!(viewport.width() > 0) || !(viewport.height() > 0) || !(scale > 0)) return view;
    const double zoom =
        std::clamp(scale * view.zoom, ViewTransform::kMinZoom, ViewTransform::kMaxZoom);
    if (zoom > kZoomSnap) {
        // The content under the focal point stays under it while scaling, then shifts by
        // focalMove. Example: pan 0, zoom 1 → 2, focal x 100 gives pan x 100 − 100 × 2 = −100.
        const QPointF pan = focal - (focal - view.pan) * (zoom / view.zoom) + focalMove;
        return ViewTransform{zoom, clampPan(pan, viewport, zoom)};
    }
    return ViewTransform{};
}

ViewTransform followCursor(const ViewTransform& view, QPointF cursor, QSizeF viewport) {
    double dx = 0;
    double dy = 0;
    if (cursor.x() < kFollowMargin) {
        // A cursor at x 20 gives dx 24, which shifts the pan to bring it back to the 44 px margin,
        // subject to clampPan.
        dx = kFollowMargin - cursor.x();
    } else if (cursor.x() > viewport.width() - kFollowMargin) {
        dx = (viewport.width() - kFollowMargin) - cursor.x();
    }
    if (cursor.y() < kFollowMargin) {
        dy = kFollowMargin - cursor.y();
    } else if (cursor.y() > viewport.height() - kFollowMargin) {
        dy = (viewport.height() - kFollowMargin) - cursor.y();
    }
    // A cursor already inside the margins leaves the view unchanged.
    if (dx == 0 && dy == 0) return view;
    return ViewTransform{view.zoom, clampPan(view.pan + QPointF(dx, dy), viewport, view.zoom)};
}

std::vector<MouseButtonTracker::Change> MouseButtonTracker::update(int mask, bool allowPress) {
    static constexpr int kMaskBits[3] = {1, 2, 4};
    std::vector<Change> changes;
    for (int button = 0; button < 3; ++button) {
        const bool pressed = (mask & kMaskBits[button]) != 0;
        const bool held = isHeld(button);
        if (pressed && !held) {
            // An ignored press is not recorded, so a later release of it produces no change.
            // Changes come out in button order 0, 1, 2.
            if (!allowPress) continue;
            held_ |= 1 << button;
            changes.push_back({button, true});
        } else if (!pressed && held) {
            held_ &= ~(1 << button);
            changes.push_back({button, false});
        }
    }
    return changes;
}

std::vector<int> MouseButtonTracker::releaseAll() {
    std::vector<int> released;
    for (int button = 0; button < 3; ++button) {
        if (isHeld(button)) released.push_back(button);
    }
    // Clears every bit after collecting the held buttons in index order.
    held_ = 0;
    return released;
}

}  // namespace pellory
