#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <functional>
#include <optional>
#include <set>

#include "base/clock.h"
#include "features/session/pointer_mapping.h"

namespace pellory {

class RemoteKeyboard;

// Logical pixels that one wheel notch scrolls. The host turns every 40
// logical pixels of a scroll into one notch of its own wheel, so a notch on
// the viewer's mouse is one notch on the host.
inline constexpr double kWheelNotchPixels = 40;

// The scroll delta (logical pixels, positive y scrolls the content down) of
// one toolkit wheel event. `angleDelta` is in eighths of a degree, 120 per
// notch, positive when the wheel turns away from the user; `pixelDelta`,
// when the device reports one (trackpads), is already in logical pixels
// with the same sign, and wins.
QPointF wheelScrollDelta(QPointF angleDelta, QPointF pixelDelta);

// Turns the viewer's mouse, wheel and trackpad events into the session's
// mouse messages, and keeps the zoom and pan of the local view.
//
// Moves are the busiest traffic of a session: they go unreliably, at most
// one every 4 ms with the newest position, and moves below 0.00005 (less
// than a pixel on any screen) are not sent. Buttons go reliably and flush a
// waiting move first, so a click is never preceded by a stale position. A
// press over the letterbox bars is not sent, nor is its release; every
// button sent down is sent up again, at the latest by releaseAll().
class PointerInput {
public:
    static constexpr Millis kMoveInterval{4};
    static constexpr double kMoveEpsilon = 0.00005;
    static constexpr double kZoomedAbove = 1.05;

    struct Hooks {
        std::function<bool(const QString&)> sendReliable;
        std::function<bool(const QString&)> sendUnreliable;
        std::function<bool()> connected;
        std::function<int()> displayIndex;
        // Re-render: zoom or pan changed.
        std::function<void()> viewChanged;
    };

    PointerInput(Clock& clock, RemoteKeyboard& keyboard, Hooks hooks);

    // Layout, in logical pixels of the viewport.
    void setViewport(QSizeF size);
    void setVideoSize(QSizeF size);
    QSizeF viewport() const { return viewport_; }
    QRectF videoBox() const { return fitVideoBox(viewport_, videoSize_); }
    const ViewTransform& view() const { return view_; }
    std::optional<MappedPointer> map(QPointF viewportPos) const;

    // Mouse events; `buttons` is the pointer's mask (1 left, 2 right,
    // 4 middle).
    void mouseDown(QPointF pos, int buttons);
    void mouseMove(QPointF pos, int buttons);
    void mouseUp(QPointF pos, int buttons = 0);
    void mouseCancel();
    // A wheel step's scroll delta in logical pixels (positive y scrolls the
    // content down, as on the local screen).
    void wheel(QPointF scrollDelta);
    void panZoomStart();
    void panZoomUpdate(QPointF panDelta);
    void panZoomEnd();

    // What touch gestures drive (see TouchInputController).
    void touchMouseDown(QPointF norm, int button);
    void touchMouseMove(QPointF norm, bool followCursor);
    void touchMouseUp(QPointF norm, int button);
    void touchScroll(double dx, double dy);
    void touchPinchZoom(double scale, QPointF focal, QPointF focalMove);

    void resetZoom();
    // Sets a zoom and pan directly (clamped), e.g. the adapt toggle's 1.6×.
    void setView(double zoom, QPointF pan);
    // Every held button (mouse and touch) goes up at the last sent position.
    void releaseAll();
    // Stops the pending move; nothing is sent afterwards.
    void dispose();

    std::int64_t moveSequence() const { return moveSequence_; }
    std::optional<QPointF> lastSentPointer() const { return lastSentPointer_; }
    bool anyButtonHeld() const { return buttons_.anyHeld() || !touchButtons_.empty(); }

private:
    void applyButtons(int mask, const MappedPointer& pointer);
    void sendButton(QPointF norm, int button, bool down);
    void throttledMove(QPointF norm);
    void sendMoveNow(QPointF norm);
    void storeView(const ViewTransform& view);
    QPointF releasePoint() const { return lastSentPointer_.value_or(QPointF(0.5, 0.5)); }

    Clock& clock_;
    RemoteKeyboard& keyboard_;
    Hooks hooks_;
    QSizeF viewport_;
    QSizeF videoSize_;
    ViewTransform view_;
    MouseButtonTracker buttons_;
    std::set<int> touchButtons_;
    std::int64_t moveSequence_ = 0;
    std::optional<QPointF> lastSentPointer_;
    std::optional<QPointF> pendingMove_;
    TimerHandle moveTimer_;
    WallTime lastMoveSentAt_{};
    QPointF panZoomAccumulator_;
    bool disposed_ = false;
};

}  // namespace pellory
