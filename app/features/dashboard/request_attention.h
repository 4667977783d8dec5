#pragma once

#include <QObject>

#include <optional>

#include "base/clock.h"

namespace pellory {

// How an incoming connection request may claim the host user's attention.
// Anyone who knows a desk's ID can send requests, so a stream of them must
// not keep pulling the window over whatever the user is doing, and a key
// press meant for another window (Enter, Space) must not land on Accept the
// moment the dialog appears.
//
// The window comes forward for the first request of a burst only: not while
// a request is already shown and not again within kRaiseQuietPeriod of the
// last time. Accept is armed kAcceptArmDelay after a request is shown; until
// then accepting does nothing (Decline always works).
class RequestAttention : public QObject {
    Q_OBJECT
public:
    static constexpr Millis kAcceptArmDelay{1000};
    static constexpr Millis kRaiseQuietPeriod{5000};

    explicit RequestAttention(Clock& clock, QObject* parent = nullptr);

    // A request is now shown (a new one, possibly replacing another). True
    // when the window should be brought forward for it.
    bool requestShown();
    // No request is shown any more.
    void requestGone();
    // Accept may answer the shown request.
    bool acceptArmed() const { return armed_; }

signals:
    // acceptArmed() changed.
    void changed();

private:
    void setArmed(bool armed);

    Clock& clock_;
    bool showing_ = false;
    bool armed_ = false;
    std::optional<WallTime> lastRaise_;
    TimerHandle armTimer_;
};

}  // namespace pellory
