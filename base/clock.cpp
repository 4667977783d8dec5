/*
 * Holds the timer handle's cancel and move logic, the scheduling behind a coroutine sleep and the
 * epoch millisecond reading.
 */
#include "base/clock.h"

namespace pellory {

TimerHandle& TimerHandle::operator=(TimerHandle&& other) noexcept {
    if (this != &other) {
        // Drops this handle's own timer first, so that timer cannot keep firing.
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

void TimerHandle::cancel() {
    if (!state_) return;
    state_->live = false;
    if (state_->release) {
        // Taken out first, so release runs at most once.
        auto release = std::move(state_->release);
        state_->release = nullptr;
        release();
    }
    state_.reset();
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> waiting) {
    timer_ = clock_.singleShot(delay_, [waiting] { waiting.resume(); });
}

std::int64_t Clock::nowMs() const {
    return std::chrono::duration_cast<Millis>(now().time_since_epoch()).count();
}

}  // namespace pellory
