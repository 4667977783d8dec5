#pragma once

#include <QPointF>
#include <QSizeF>

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "base/clock.h"

namespace pellory {

enum class TouchMode { trackpad, touchpad };

// The touch gesture state machine of the viewer. In trackpad mode the
// picture is a laptop trackpad (relative, accelerated cursor; tap to click;
// tap-then-slide or a long press drags); in touchpad mode the cursor jumps
// under the finger (hold 150 ms or slide to drag; a double tap lands both
// clicks on the first tap's spot). Two fingers scroll or pinch-zoom the
// local view; a quick two-finger tap is a right click.
//
// It knows nothing of the session: it reports through the callbacks. Every
// button it reports down it reports up again, at the latest on reset().
class TouchInputController {
public:
    struct Callbacks {
        std::function<void(QPointF norm)> mouseMove;
        std::function<void(QPointF norm, int button)> mouseDown;
        std::function<void(QPointF norm, int button)> mouseUp;
        std::function<void(double dx, double dy)> scroll;
        std::function<void(double scale, QPointF focal, QPointF focalMove)> pinchZoom;
        std::function<void(QPointF norm)> cursorChanged;
        std::function<void(bool dragging)> draggingChanged;
    };

    static constexpr Millis kTapMax{280};
    static constexpr Millis kLongPress{350};
    static constexpr Millis kHold{150};
    static constexpr Millis kDoubleTapWindow{400};
    static constexpr double kSlop = 10;
    static constexpr double kDoubleTapDragDistance = 28;
    static constexpr double kDoubleTapDistance = 25;
    static constexpr double kTwoFingerTapTravel = 14;

    TouchInputController(Clock& clock, TouchMode mode, Callbacks callbacks);

    TouchMode mode() const { return mode_; }
    void setMode(TouchMode mode);
    void setRightClickMode(bool on) { rightClickMode_ = on; }
    void setCursorNorm(QPointF norm);
    QPointF cursor() const { return cursor_; }
    bool dragging() const { return dragging_; }

    void pointerDown(QPointF pos, std::optional<QPointF> norm, int id);
    void pointerMove(QPointF pos, std::optional<QPointF> norm, int id, QSizeF box, double zoom);
    void pointerUp(QPointF pos, std::optional<QPointF> norm, int id);
    void pointerCancel(int id);
    void reset();

private:
    enum class TwoFingerKind { undecided, scroll, pinch };

    void updateCursor(QPointF p);
    void engageDrag(int button);
    void releaseHeldButton();
    void flushScroll();
    void cancelTimers();
    void setDragging(bool value);
    void twoFingerStart(std::optional<QPointF> norm);
    void twoFingerMove(std::optional<QPointF> norm);
    std::vector<QPointF> fingerPositions() const;

    Clock& clock_;
    TouchMode mode_;
    Callbacks cb_;
    bool rightClickMode_ = false;
    QPointF cursor_{0.5, 0.5};
    bool dragging_ = false;
    // Arrival order matters: the first two fingers make the two-finger gesture.
    std::vector<std::pair<int, QPointF>> pointers_;
    bool gestureLocked_ = false;
    std::optional<int> primaryPointer_;
    std::optional<WallTime> downTime_;
    std::optional<QPointF> downPosition_;
    std::optional<QPointF> lastPosition_;
    bool moved_ = false;
    bool buttonDown_ = false;
    int gestureButton_ = 0;
    bool doubleTapDragArmed_ = false;
    TimerHandle longPressTimer_;
    TimerHandle holdTimer_;
    std::optional<WallTime> lastTrackpadTapTime_;
    QPointF lastTrackpadTapPosition_;
    std::optional<WallTime> lastTouchTapTime_;
    QPointF lastTouchTapPosition_;
    QPointF lastTouchTapNorm_;
    std::optional<QPointF> snapTarget_;
    TwoFingerKind twoFingerKind_ = TwoFingerKind::undecided;
    std::optional<WallTime> twoFingerStartTime_;
    QPointF twoFingerStartMid_;
    QPointF twoFingerLastMid_;
    double twoFingerStartDistance_ = 0;
    double twoFingerLastDistance_ = 0;
    double twoFingerMaxTravel_ = 0;
    bool twoFingerTapPending_ = false;
    QPointF twoFingerAnchor_{0.5, 0.5};
    QPointF scrollAccumulator_;
};

}  // namespace pellory
