#pragma once

#include "base/clock.h"

namespace pellory {

// The production clock: wall time from the system, timers from QTimer with
// Qt::PreciseTimer (coarse timers fire up to 5 % early). Timers fire on the
// thread that scheduled them, which must run a Qt event loop.
class SystemClock final : public Clock {
public:
    WallTime now() const override;
    TimerHandle singleShot(Millis delay, std::function<void()> fn) override;
    TimerHandle periodic(Millis interval, std::function<void()> fn) override;
};

}  // namespace pellory
