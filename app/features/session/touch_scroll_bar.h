#pragma once

#include <QPointF>
#include <QSizeF>

#include <functional>

#include "base/clock.h"

namespace pellory {

// The on-screen scroll wheel of the touch layout: arrows that scroll while
// held, a track that scrolls as a finger drags along it, and a handle that
// moves the wheel. Its placement keeps it clear of the bars.
class TouchScrollBar {
public:
    static constexpr double kWidth = 40;
    static constexpr double kHeight = 240;
    static constexpr Millis kRepeat{70};
    static constexpr double kFirstStep = 120;
    static constexpr double kRepeatStep = 65;
    static constexpr double kThumbTravel = 26;

    using Scroll = std::function<void(double dx, double dy)>;

    TouchScrollBar(Clock& clock, Scroll scroll);

    // +1 (up) or −1 (down): one step at once, then a smaller one every 70 ms
    // until released.
    void pressArrow(int direction);
    void releaseArrow();
    int holdDirection() const { return holdDirection_; }

    void trackStart();
    void trackUpdate(double dy);
    void trackEnd();
    bool trackActive() const { return trackActive_; }
    double thumbOffset() const { return thumbOffset_; }

    // The wheel's top-left corner for a stored position (each 0..1) in a
    // viewport, with the bars' reserves at the top and bottom.
    static QPointF placement(QSizeF viewport, double topReserve, double bottomReserve,
                             QPointF position);
    // The position after the handle moved by `delta` logical pixels.
    static QPointF moveBy(QSizeF viewport, double topReserve, double bottomReserve,
                          QPointF position, QPointF delta);

private:
    Clock& clock_;
    Scroll scroll_;
    int holdDirection_ = 0;
    TimerHandle repeatTimer_;
    double trackAccumulator_ = 0;
    double thumbOffset_ = 0;
    bool trackActive_ = false;
};

}  // namespace pellory
