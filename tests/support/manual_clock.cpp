/*
 * Implements a test clock whose timers fire only inside advance(). schedule() appends an entry
 * holding a due time, a sequence number and a TimerState shared with the returned TimerHandle, so
 * clearing `live` through the handle cancels the timer. advance() repeatedly picks the earliest
 * live entry up to the target, moves now() to its due time, reschedules or retires it, then runs
 * its callback.
 */
#include "manual_clock.h"

#include <algorithm>

namespace pellory::test {

ManualClock::ManualClock(WallTime start) : now_(start) {}

TimerHandle ManualClock::singleShot(Millis delay, std::function<void()> fn) {
    return schedule(delay, Millis(0), std::move(fn));
}

TimerHandle ManualClock::periodic(Millis interval, std::function<void()> fn) {
    // Zero marks a one-shot entry, so a periodic timer gets at least 1 ms; a zero interval would
    // otherwise fire once, or loop forever at one instant.
    return schedule(interval, std::max(interval, Millis(1)), std::move(fn));
}

TimerHandle ManualClock::schedule(Millis delay, Millis interval, std::function<void()> fn) {
    auto state = std::make_shared<TimerState>();
    // A negative delay is due now; the sequence number lets equal due times fire in scheduling
    // order.
    entries_.push_back(Entry{now_ + std::max(delay, Millis(0)), nextSeq_++, interval, state,
                             std::make_shared<std::function<void()>>(std::move(fn))});
    return TimerHandle(std::move(state));
}

void ManualClock::prune() {
    std::erase_if(entries_, [](const Entry& e) { return !e.state->live; });
}

void ManualClock::advance(Millis by) {
    const WallTime target = now_ + std::max(by, Millis(0));
    for (;;) {
        prune();
        // Rescanned each round because a callback may add or cancel timers; one added with a due
        // time up to the target fires in this same advance.
        auto next = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            return a.due != b.due ? a.due < b.due : a.seq < b.seq;
        });
        if (next == entries_.end() || next->due > target) break;
        // Keeps time from going backwards when setNow() jumped past an overdue timer.
        now_ = std::max(now_, next->due);
        auto fn = next->fn;  // keep the callback alive while it runs
        auto state = next->state;
        // Rescheduled before the callback with a fresh sequence number: interval 100 first due at
        // 100, advance(250) fires it at 100 and 200.
        if (next->interval.count() > 0) {
            next->due += next->interval;
            next->seq = nextSeq_++;
        } else {
            // Retired before running, so pendingTimers() inside the callback no longer counts it.
            state->live = false;
        }
        (*fn)();
    }
    now_ = std::max(now_, target);
    prune();
}

int ManualClock::pendingTimers() const {
    return static_cast<int>(std::count_if(entries_.begin(), entries_.end(),
                                          [](const Entry& e) { return e.state->live; }));
}

std::int64_t ManualClock::msUntilNextTimer() const {
    std::int64_t best = -1;
    for (const auto& e : entries_) {
        if (!e.state->live) continue;
        auto ms = std::chrono::duration_cast<Millis>(e.due - now_).count();
        if (best < 0 || ms < best) best = ms;
    }
    return best;
}

}  // namespace pellory::test
