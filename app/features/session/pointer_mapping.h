#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <optional>
#include <vector>

namespace pellory {

// Where a window position falls on the remote picture. `norm` is the
// position relative to the video box (0,0 top-left, 1,1 bottom-right),
// clamped into 0..1 so that a drag leaving the picture lands on its edge;
// `inside` says whether the unclamped point lay on the box, edges included.
struct MappedPointer {
    bool inside = false;
    QPointF norm;
};

// A point of the box's local coordinates relative to its size; none when the
// box has no area.
std::optional<MappedPointer> normalizeInRect(QPointF local, QSizeF boxSize);

// The video box: the largest rectangle of the picture's aspect ratio that
// fits the viewport, centred (the letterbox or pillarbox bars stay black).
// A zero-sized picture counts as 16:9 until the first frame arrives.
QRectF fitVideoBox(QSizeF viewport, QSizeF videoSize);

// The zoom and pan of the local view. The box is drawn translated by `pan`
// and then scaled by `zoom` about the viewport's top-left corner, so a point
// p of the unzoomed viewport is drawn at pan + zoom × p.
struct ViewTransform {
    static constexpr double kMinZoom = 1.0;
    static constexpr double kMaxZoom = 4.0;

    double zoom = 1.0;
    QPointF pan;

    QPointF toScreen(QPointF unzoomed) const { return pan + unzoomed * zoom; }
    QPointF fromScreen(QPointF screen) const { return (screen - pan) / zoom; }
};

// Window (viewport) position → remote pointer through the transform and the
// letterbox; none when the box is not laid out.
std::optional<MappedPointer> mapPointer(QPointF viewportPos, const QRectF& box,
                                        const ViewTransform& view);

// Keeps the zoomed picture covering the viewport: at zoom ≤ 1 the pan is
// (0,0), otherwise each coordinate stays within [size × (1 − zoom), 0].
QPointF clampPan(QPointF pan, QSizeF viewport, double zoom);

// A pinch step: scale factor `scale` about `focal` (viewport coordinates)
// while the fingers moved by `focalMove`. The point under the fingers stays
// under them. Zoom below 1.01 snaps back to the unzoomed view.
ViewTransform pinchZoom(const ViewTransform& view, double scale, QPointF focal, QPointF focalMove,
                        QSizeF viewport);

// While zoomed, the pan that brings a cursor at `cursorOnScreen` (viewport
// coordinates) back within 44 logical pixels of the viewport's edges; the
// same transform when no shift is needed.
ViewTransform followCursor(const ViewTransform& view, QPointF cursorOnScreen, QSizeF viewport);

// The mouse buttons the viewer holds down on the remote. Indexes: 0 left,
// 1 right, 2 middle; in a pointer mask bit 1 is left, bit 2 right, bit 4
// middle.
class MouseButtonTracker {
public:
    struct Change {
        int button = 0;
        bool down = false;
        bool operator==(const Change&) const = default;
    };

    // The changes that bring the held set in line with `mask`, in the order
    // left, right, middle. A press is taken only when `allowPress`; a press
    // that was not taken is never released either.
    std::vector<Change> update(int mask, bool allowPress);
    bool anyHeld() const { return held_ != 0; }
    bool isHeld(int button) const { return (held_ >> button) & 1; }
    // The held buttons in ascending order; afterwards none is held.
    std::vector<int> releaseAll();

private:
    int held_ = 0;  // bit i: button i
};

}  // namespace pellory
