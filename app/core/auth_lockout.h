#pragma once

#include <QString>

#include <QHash>
#include <deque>
#include <optional>

#include "base/clock.h"

namespace pellory {

// The host's brake on repeated wrong unattended passwords. In memory only,
// used from the UI thread. Per peer: 1-4 failures are free, the fifth locks
// for 1 minute, each further one doubles the lock up to 30 minutes. Over all
// peers: 20 failures within 10 minutes lock everyone for 10 minutes.
class AuthLockout {
public:
    explicit AuthLockout(Clock& clock) : clock_(clock) {}

    void recordFailure(const QString& peerId);
    // A correct proof: forgets the peer's count and lock.
    void recordSuccess(const QString& peerId);
    // The remaining lock that applies to this peer, or nothing when it may try.
    std::optional<Millis> lockedFor(const QString& peerId) const;

    // The text shown to the client for a lock of that duration.
    static QString reasonFor(Millis duration);

private:
    struct PeerState {
        int failures = 0;
        std::optional<WallTime> lockedUntil;
    };

    Clock& clock_;
    // Keyed by the peer's device ID as received.
    QHash<QString, PeerState> peers_;
    std::deque<WallTime> recentFailures_;
    std::optional<WallTime> globalLockedUntil_;
};

}  // namespace pellory
