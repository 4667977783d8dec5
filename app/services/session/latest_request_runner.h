#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include <qcoro/qcorotask.h>

#include "base/clock.h"

namespace pellory {

// Runs the latest of a burst of requests of one kind, for work a peer can ask
// for faster than it is worth doing (reopening the screen capture, changing the
// display mode). The first request runs at once; while a job runs and for
// `interval` after it started, later requests only replace the one waiting, and
// the waiting one runs when both are over. So a flood of requests costs at most
// one job per interval, never more than one job waits, and the last request is
// the one that ends up applied.
//
// A job's failure is logged as "Pellory: {what} failed: {error}" and does not
// stop the jobs after it. Everything runs on the owner's thread.
class LatestRequestRunner {
public:
    using Job = std::function<QCoro::Task<>()>;

    LatestRequestRunner(Clock& clock, Millis interval, QString what);
    ~LatestRequestRunner();
    LatestRequestRunner(const LatestRequestRunner&) = delete;
    LatestRequestRunner& operator=(const LatestRequestRunner&) = delete;

    // Runs `job` now when nothing ran within the interval, otherwise keeps it
    // in place of the one waiting.
    void request(Job job);
    // Drops the waiting job (a running one finishes; the interval still holds).
    void clear() { waiting_.reset(); }

    bool hasWaiting() const { return waiting_.has_value(); }
    // True while a job runs or its interval has not yet passed.
    bool busy() const { return busy_; }

private:
    QCoro::Task<> drain();

    Clock& clock_;
    Millis interval_;
    QString what_;
    std::optional<Job> waiting_;
    bool busy_ = false;
    // Expires with the runner: a drain that resumes after it checks this first.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace pellory
