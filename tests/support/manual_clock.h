#pragma once

#include <cstdint>
#include <vector>

#include "base/clock.h"

namespace pellory::test {

// A clock that only moves when the test says so. advance(ms) fires every due
// callback in time order (ties in scheduling order), including callbacks
// scheduled by other callbacks during the advance; each sees now() equal to
// its own due time.
class ManualClock final : public Clock {
public:
    // Starts at 2026-01-01T00:00:00Z unless told otherwise.
    explicit ManualClock(WallTime start = WallTime(std::chrono::seconds(1767225600)));

    WallTime now() const override { return now_; }
    TimerHandle singleShot(Millis delay, std::function<void()> fn) override;
    TimerHandle periodic(Millis interval, std::function<void()> fn) override;

    void advance(Millis by);
    void advance(std::int64_t ms) { advance(Millis(ms)); }
    // Jumps the wall clock without firing timers (a clock change, a resume).
    void setNow(WallTime t) { now_ = t; }
    // Number of timers still scheduled.
    int pendingTimers() const;
    // Time until the next live timer fires, or -1 when none is scheduled.
    std::int64_t msUntilNextTimer() const;

private:
    struct Entry {
        WallTime due;
        std::uint64_t seq;
        Millis interval;  // zero for a one-shot timer
        std::shared_ptr<TimerState> state;
        std::shared_ptr<std::function<void()>> fn;
    };
    TimerHandle schedule(Millis delay, Millis interval, std::function<void()> fn);
    void prune();

    WallTime now_;
    std::uint64_t nextSeq_ = 0;
    std::vector<Entry> entries_;
};

}  // namespace pellory::test
