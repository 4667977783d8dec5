/*
 * Backs both kinds of SystemClock timer with a heap QTimer whose shared state lets the handle stop
 * and free it.
 */
#include "base/system_clock.h"

#include <QTimer>

namespace pellory {
namespace {

TimerHandle startTimer(Millis delay, bool single, std::function<void()> fn) {
    auto state = std::make_shared<TimerState>();
    auto* timer = new QTimer;
    timer->setSingleShot(single);
    timer->setTimerType(Qt::PreciseTimer);
    // Only a weak reference, so a dropped or cancelled handle turns the timeout into a no-op.
    std::weak_ptr<TimerState> weak = state;
    QObject::connect(timer, &QTimer::timeout, timer, [weak, single, fn = std::move(fn)] {
        auto s = weak.lock();
        if (!s || !s->live) return;
        // Cleared before fn runs, so active() already reads false inside a one-shot's callback.
        if (single) s->live = false;
        fn();
    });
    // deleteLater: the handle may be dropped from inside the timer's own callback.
    state->release = [timer] {
        timer->stop();
        timer->deleteLater();
    };
    // Negative delays clamp to zero, so -5 ms starts the timer at 0.
    timer->start(static_cast<int>(std::max<Millis::rep>(0, delay.count())));
    return TimerHandle(std::move(state));
}

}  // namespace

WallTime SystemClock::now() const { return std::chrono::system_clock::now(); }

TimerHandle SystemClock::singleShot(Millis delay, std::function<void()> fn) {
    return startTimer(delay, true, std::move(fn));
}

TimerHandle SystemClock::periodic(Millis interval, std::function<void()> fn) {
    return startTimer(interval, false, std::move(fn));
}

}  // namespace pellory
