#pragma once

#include <coroutine>
#include <optional>
#include <utility>
#include <vector>

namespace pellory {

// A one-shot completion that coroutines can `co_await`. complete() stores the
// value once and resumes every waiter in order; later calls are ignored.
// Awaiting a completed Completion does not suspend. Waiters are resumed
// synchronously from complete(), so callers complete it after their own state
// is consistent.
template <typename T = bool>
class Completion {
public:
    Completion() = default;
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;

    bool isCompleted() const { return value_.has_value(); }
    const std::optional<T>& value() const { return value_; }

    void complete(T value) {
        if (value_) return;
        value_ = std::move(value);
        // Each waiter gets its own copy before anyone resumes: a resumed
        // waiter may destroy this object.
        auto waiting = std::move(waiters_);
        waiters_.clear();
        for (auto* waiter : waiting) waiter->result = *value_;
        for (auto* waiter : waiting) waiter->handle.resume();
    }

    class Awaiter {
    public:
        explicit Awaiter(Completion& self) : self_(self) {}
        bool await_ready() {
            if (self_.value_) result = self_.value_;
            return result.has_value();
        }
        void await_suspend(std::coroutine_handle<> h) {
            handle = h;
            self_.waiters_.push_back(this);
        }
        T await_resume() { return std::move(*result); }

    private:
        friend class Completion;
        Completion& self_;
        std::coroutine_handle<> handle;
        std::optional<T> result;
    };

    Awaiter operator co_await() { return Awaiter(*this); }

private:
    std::optional<T> value_;
    std::vector<Awaiter*> waiters_;
};

}  // namespace pellory
