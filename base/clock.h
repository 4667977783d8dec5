#pragma once

#include <chrono>
#include <cstdint>
#include <coroutine>
#include <functional>
#include <memory>

namespace pellory {

using Millis = std::chrono::milliseconds;
using WallTime = std::chrono::system_clock::time_point;

// Book-keeping shared between a timer's owner (the handle) and the clock
// that fires it. `live` goes false when the timer is cancelled or a one-shot
// timer has fired; `release` frees whatever the clock allocated for it.
struct TimerState {
    bool live = true;
    std::function<void()> release;
};

// Owns one scheduled timer. Destroying or reassigning the handle cancels the
// timer, so a callback never outlives the object that scheduled it.
class [[nodiscard]] TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
    TimerHandle(const TimerHandle&) = delete;
    TimerHandle& operator=(const TimerHandle&) = delete;
    TimerHandle(TimerHandle&& other) noexcept : state_(std::move(other.state_)) {}
    TimerHandle& operator=(TimerHandle&& other) noexcept;
    ~TimerHandle() { cancel(); }

    void cancel();
    // True while the timer is scheduled: not cancelled and, for a one-shot
    // timer, not yet fired.
    bool active() const { return state_ && state_->live; }

private:
    std::shared_ptr<TimerState> state_;
};

class Clock;

// `co_await clock.sleep(ms)`: resumes the coroutine after `ms` on that clock.
// Destroying the suspended coroutine cancels the timer.
class SleepAwaiter {
public:
    SleepAwaiter(Clock& clock, Millis delay) : clock_(clock), delay_(delay) {}
    bool await_ready() const noexcept { return delay_.count() <= 0; }
    void await_suspend(std::coroutine_handle<> waiting);
    void await_resume() const noexcept {}

private:
    Clock& clock_;
    Millis delay_;
    TimerHandle timer_;
};

// Every reading of time and every timer in the application goes through a
// Clock, so that tests can drive time by hand.
class Clock {
public:
    virtual ~Clock() = default;

    virtual WallTime now() const = 0;
    // Calls `fn` once after `delay`.
    virtual TimerHandle singleShot(Millis delay, std::function<void()> fn) = 0;
    // Calls `fn` every `interval` until cancelled.
    virtual TimerHandle periodic(Millis interval, std::function<void()> fn) = 0;

    SleepAwaiter sleep(Millis delay) { return SleepAwaiter(*this, delay); }
    // Milliseconds since the Unix epoch, wall clock.
    std::int64_t nowMs() const;
};

}  // namespace pellory
