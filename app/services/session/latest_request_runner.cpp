/*
 * Runs a single drain loop. request puts the job in the one waiting slot and starts drain only
 * when no loop is running. drain takes one job at a time and then sleeps out whatever is left of
 * the interval, measured from that job's start.
 */
#include "services/session/latest_request_runner.h"

#include "services/session/session_log.h"

namespace pellory {

LatestRequestRunner::LatestRequestRunner(Clock& clock, Millis interval, QString what)
    : clock_(clock), interval_(interval), what_(std::move(what)) {}

LatestRequestRunner::~LatestRequestRunner() = default;

void LatestRequestRunner::request(Job job) {
    waiting_ = std::move(job);
    if (busy_) return;
    busy_ = true;
    // Runs on by itself once this returns; the first job starts before it does.
    (void)drain();
}

QCoro::Task<> LatestRequestRunner::drain() {
    std::weak_ptr<char> alive = alive_;
    while (waiting_) {
        Job job = std::move(*waiting_);
        waiting_.reset();
        const auto started = clock_.now();
        try {
            co_await job();
        } catch (...) {
            if (!alive.expired()) logSessionFailure(what_, currentErrorText());
        }
        if (alive.expired()) co_return;
        // Example: with a 500 ms interval and a job that took 120 ms, left is 380 ms and the loop
        // sleeps that long; a job that runs past 500 ms gives a negative left, and the loop does
        // not sleep.
        const auto left = std::chrono::duration_cast<Millis>(started + interval_ - clock_.now());
        if (left.count() > 0) {
            co_await clock_.sleep(left);
            if (alive.expired()) co_return;
        }
    }
    // The loop reaches this line only when the slot stays empty after the job and its sleep, so a
    // request made during the sleep is run by the same loop.
    busy_ = false;
}

}  // namespace pellory
