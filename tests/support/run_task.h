#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <qcoro/qcorotask.h>

namespace pellory::test {

namespace detail {

template <typename T>
struct TaskOutcome {
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
};
template <>
struct TaskOutcome<void> {
    bool done = false;
    std::exception_ptr error;
};

// A named coroutine (not a lambda) so that nothing it refers to dies with a
// temporary closure.
template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, TaskOutcome<T>* out, QEventLoop* loop) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            out->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
    if (loop) loop->quit();
}

}  // namespace detail

// Runs `task` on a local event loop until it finishes and returns its value,
// rethrowing its exception. Throws std::runtime_error when `limit` passes first
// (QCoro's own waitFor hangs when a task throws).
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    QEventLoop loop;
    detail::TaskOutcome<T> out;
    auto guard = detail::capture(std::move(task), &out, &loop);
    if (!out.done) {
        QTimer::singleShot(limit, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!out.done) throw std::runtime_error("task did not finish in time");
    if (out.error) std::rethrow_exception(out.error);
    if constexpr (!std::is_void_v<T>) return std::move(*out.value);
}

// Starts `task` without an event loop, for tests that drive time with a
// ManualClock: check `done()` after advancing, then `get()`.
template <typename T>
class TaskProbe {
public:
    explicit TaskProbe(QCoro::Task<T> task)
        : out_(std::make_unique<detail::TaskOutcome<T>>()),
          guard_(detail::capture(std::move(task), out_.get(), nullptr)) {}
    bool done() const { return out_->done; }
    bool failed() const { return out_->done && out_->error; }
    T get() {
        if (!out_->done) throw std::logic_error("task still running");
        if (out_->error) std::rethrow_exception(out_->error);
        if constexpr (!std::is_void_v<T>) return std::move(*out_->value);
    }

private:
    std::unique_ptr<detail::TaskOutcome<T>> out_;
    QCoro::Task<> guard_;
};

}  // namespace pellory::test
