/*
 * Counts wrong unattended passwords per peer and across all peers, and turns them into the lock
 * durations that lockedFor() reports. recordFailure() raises a peer's count and lock and keeps a
 * sliding list of recent failure times; recordSuccess() drops the peer's entry; reasonFor() turns
 * a duration into the message text. A peer's count survives the end of its lock, so the next
 * failure after it locks for longer still.
 */
#include "core/auth_lockout.h"

#include <algorithm>

namespace pellory {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

constexpr int kFreeFailures = 4;
constexpr seconds kFirstLock{60};
constexpr seconds kLongestLock{1800};
constexpr seconds kGlobalWindow{600};
constexpr std::size_t kGlobalLimit = 20;
constexpr seconds kGlobalLock{600};

}  // namespace

void AuthLockout::recordFailure(const QString& peerId) {
    const WallTime now = clock_.now();
    PeerState& peer = peers_[peerId];
    ++peer.failures;
    if (peer.failures > kFreeFailures) {
        // The exponent is capped at 10 so the shift cannot overflow; failures 5 to 10 give 60,
        // 120, 240, 480, 960 and 1920 s, the last cut to 1800.
        const int e = std::min(peer.failures - (kFreeFailures + 1), 10);
        const seconds lock = std::min<seconds>(kFirstLock * (1 << e), kLongestLock);
        peer.lockedUntil = now + lock;
    }
    recentFailures_.push_back(now);
    std::erase_if(recentFailures_, [&](WallTime t) { return now - t > kGlobalWindow; });
    // The twentieth failure inside the window locks everyone and starts the window empty.
    if (recentFailures_.size() >= kGlobalLimit) {
        globalLockedUntil_ = now + kGlobalLock;
        recentFailures_.clear();
    }
}

void AuthLockout::recordSuccess(const QString& peerId) { peers_.remove(peerId); }

std::optional<Millis> AuthLockout::lockedFor(const QString& peerId) const {
    const WallTime now = clock_.now();
    std::optional<Millis> global;
    if (globalLockedUntil_ && *globalLockedUntil_ > now) {
        global = duration_cast<Millis>(*globalLockedUntil_ - now);
    }
    const auto it = peers_.constFind(peerId);
    if (it == peers_.cend() || !it->lockedUntil) return global;
    const WallTime until = *it->lockedUntil;
    if (until > now) {
        const Millis own = duration_cast<Millis>(until - now);
        if (!global || own > *global) return own;
    }
    return global;
}

QString AuthLockout::reasonFor(Millis duration) {
    const long long secs = duration_cast<seconds>(duration).count();
    // Rounded up: 61 s shows as 2 minutes, and anything under a minute, zero included, shows as 1.
    long long minutes = (secs + 59) / 60;
    minutes = std::clamp(minutes, 1LL, 1000LL);
    return QStringLiteral(
               "Too many failed password attempts. Unattended access is locked; try again in %1 "
               "minute%2.")
        .arg(minutes)
        .arg(minutes == 1 ? QString() : QStringLiteral("s"));
}

}  // namespace pellory
