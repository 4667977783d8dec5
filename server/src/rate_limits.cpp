#include "rate_limits.h"

#include <algorithm>

namespace pellory::signal {
namespace {
constexpr std::size_t kPruneAbove = 10'000;
constexpr auto kMaxLockout = std::chrono::minutes(15);
constexpr auto kFailureWindow = std::chrono::minutes(1);
}  // namespace

bool TokenBucket::take(double perSecond, double burst, SteadyTime now) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    const double refilled =
        std::min(burst, static_cast<double>(tokens_) + std::max(0.0, elapsed) * perSecond);
    if (refilled < 1.0) {
        tokens_ = static_cast<float>(refilled);
        return false;
    }
    tokens_ = static_cast<float>(refilled - 1.0);
    return true;
}

bool ConnectionRateLimiter::allow(const std::string& address, SteadyTime now) {
    if (buckets_.size() > kPruneAbove) prune(now);
    auto [it, inserted] = buckets_.try_emplace(address, burst_, now);
    lastSeen_[address] = now;
    return it->second.take(perSecond_, burst_, now);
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
        const bool stale = now >= e.lockedUntil && now - e.windowStart > kFailureWindow &&
                           now - e.lockedUntil > kMaxLockout;
        it = stale ? entries_.erase(it) : std::next(it);
    }
}

int WindowCounter::count(const std::string& key, SteadyTime now) const {
    auto it = entries_.find(key);
    if (it == entries_.end() || now - it->second.start >= window_) return 0;
    return it->second.count;
}

void WindowCounter::record(const std::string& key, SteadyTime now) {
    if (entries_.size() > kPruneAbove) prune(now);
    Entry& e = entries_[key];
    if (e.count == 0 || now - e.start >= window_) e = Entry{0, now};
    ++e.count;
}

void WindowCounter::prune(SteadyTime now) {
    std::erase_if(entries_, [&](const auto& item) { return now - item.second.start >= window_; });
}

}  // namespace pellory::signal
