#pragma once

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "services/signaling/completion.h"

namespace pellory {

// Runs asynchronous jobs strictly one after another, in the order they were
// handed in. A failing job does not block the ones after it: its error goes
// only to its own caller.
class SerialQueue {
public:
    SerialQueue() { tail_->complete(true); }

    template <typename T>
    QCoro::Task<T> run(std::function<QCoro::Task<T>()> job) {
        auto previous = tail_;
        auto mine = std::make_shared<Completion<bool>>();
        tail_ = mine;
        co_await *previous;
        // Completed however this job ends (value, error or a destroyed
        // frame), so the next job always starts.
        const Releaser releaser{mine};
        co_return co_await job();
    }

    // True while no job is queued or running.
    bool idle() const { return tail_->isCompleted(); }

private:
    struct Releaser {
        explicit Releaser(std::shared_ptr<Completion<bool>> c) : done(std::move(c)) {}
        ~Releaser() { done->complete(true); }
        std::shared_ptr<Completion<bool>> done;
    };

    std::shared_ptr<Completion<bool>> tail_ = std::make_shared<Completion<bool>>();
};

}  // namespace pellory
