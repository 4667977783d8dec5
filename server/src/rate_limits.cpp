/*
 * In-memory limiters keyed by strings, with the time always supplied by the caller. Each map is
 * pruned only on a write made while it holds more than 10,000 keys, so between prunes it can grow
 * past that.
 */
#include "rate_limits.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace pellory::signal {
namespace {
constexpr std::size_t kPruneAbove = 10'000;
constexpr auto kMaxLockout = std::chrono::minutes(15);
constexpr auto kFailureWindow = std::chrono::minutes(1);
}  // namespace

double TokenBucket::refilled(double perSecond, double burst, SteadyTime now) const {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    return std::min(burst, static_cast<double>(tokens_) + std::max(0.0, elapsed) * perSecond);
}

bool TokenBucket::take(double perSecond, double burst, SteadyTime now) {
    const double level = refilled(perSecond, burst, now);
    // Moved forward even on refusal, with the partial level stored, so the same interval is never
    // credited twice.
    last_ = now;
    if (level < 1.0) {
        tokens_ = static_cast<float>(level);
        return false;
    }
    tokens_ = static_cast<float>(level - 1.0);
    return true;
}

std::chrono::milliseconds TokenBucket::wait(double perSecond, double burst, SteadyTime now) const {
    const double missing = 1.0 - refilled(perSecond, burst, now);
    if (missing <= 0) return std::chrono::milliseconds(0);
    // Rounded up to whole milliseconds, past float noise in the stored level.
    const double ms = missing / perSecond * 1000.0;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(ms - 1e-3)));
}

bool ConnectionRateLimiter::allow(const std::string& address, SteadyTime now) {
    if (buckets_.size() > kPruneAbove) prune(now);
    // A key seen for the first time starts with a full bucket.
    auto [it, inserted] = buckets_.try_emplace(address, burst_, now);
    lastSeen_[address] = now;
    return it->second.take(perSecond_, burst_, now);
}

std::chrono::milliseconds ConnectionRateLimiter::wait(const std::string& key,
                                                      SteadyTime now) const {
    auto it = buckets_.find(key);
    if (it == buckets_.end()) return std::chrono::milliseconds(0);  // a full bucket
    return it->second.wait(perSecond_, burst_, now);
}

ConnectRequestLimiter::ConnectRequestLimiter(const Rates& rates)
    : pairs_(rates.pairPerSecond, rates.pairBurst),
      requesters_(rates.requesterPerSecond, rates.requesterBurst) {}

std::optional<std::chrono::milliseconds> ConnectRequestLimiter::admit(const std::string& requester,
                                                                      const std::string& target,
                                                                      SteadyTime now) {
    // Both budgets are checked before either is spent: a refused request
    // costs nothing, so it cannot lengthen the wait of either.
    const std::string pair = requester + ">" + target;
    // The pair key joins requester and target with ">", as in "a>b"; the longer of the two waits
    // is returned.
    const auto wait = std::max(pairs_.wait(pair, now), requesters_.wait(requester, now));
    if (wait.count() > 0) return wait;
    pairs_.allow(pair, now);
    requesters_.allow(requester, now);
    return std::nullopt;
}

void ConnectionRateLimiter::prune(SteadyTime now) {
    // A bucket idle long enough to be full again carries no information.
    const auto refillTime = std::chrono::duration<double>(burst_ / perSecond_);
    for (auto it = lastSeen_.begin(); it != lastSeen_.end();) {
        if (now - it->second > refillTime) {
            buckets_.erase(it->first);
            it = lastSeen_.erase(it);
        } else {
            ++it;
        }
    }
}

bool FailureThrottle::locked(const std::string& key, SteadyTime now) const {
    auto it = entries_.find(key);
    return it != entries_.end() && now < it->second.lockedUntil;
}

// Failures count within a one-minute window that restarts once it has passed. Reaching the limit
// locks the key for nextLockout and then doubles it, for instance 30 s, 60 s, 120 s and so on up
// to 15 minutes. The doubled value persists after the lock ends until recordSuccess or pruning
// removes the key.
void FailureThrottle::recordFailure(const std::string& key, SteadyTime now) {
    if (entries_.size() > kPruneAbove) prune(now);
    Entry& e = entries_[key];
    if (e.nextLockout.count() == 0) e.nextLockout = firstLockout_;
    if (e.failures == 0 || now - e.windowStart > kFailureWindow) {
        e.failures = 0;
        e.windowStart = now;
    }
    if (++e.failures >= limit_) {
        e.lockedUntil = now + e.nextLockout;
        e.nextLockout = std::min<std::chrono::milliseconds>(e.nextLockout * 2, kMaxLockout);
        e.failures = 0;
    }
}

void FailureThrottle::prune(SteadyTime now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        const Entry& e = it->second;
        // Dropped only once unlocked, outside its failure window, and unlocked for more than 15
        // minutes, so a key is not pruned while a doubled lockout still matters.
        const bool stale = now >= e.lockedUntil && now - e.windowStart > kFailureWindow &&
                           now - e.lockedUntil > kMaxLockout;
        it = stale ? entries_.erase(it) : std::next(it);
    }
}

int WindowCounter::count(const std::string& key, SteadyTime now) const {
    auto it = entries_.find(key);
    // A window that has passed counts as zero even before record or prune resets it.
    if (it == entries_.end() || now - it->second.start >= window_) return 0;
    return it->second.count;
}

void WindowCounter::record(const std::string& key, SteadyTime now) {
    if (entries_.size() > kPruneAbove) prune(now);
    Entry& e = entries_[key];
    // Starts a new window at this event once the old one has passed, so windows begin at each
    // key's first event, not on fixed clock boundaries.
    if (e.count == 0 || now - e.start >= window_) e = Entry{0, now};
    ++e.count;
}

void WindowCounter::prune(SteadyTime now) {
    std::erase_if(entries_, [&](const auto& item) { return now - item.second.start >= window_; });
}

}  // namespace pellory::signal
