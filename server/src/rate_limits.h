#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace pellory::signal {

using SteadyTime = std::chrono::steady_clock::time_point;

// Classic token bucket: `burst` tokens, refilled at `perSecond`.
class TokenBucket {
public:
    TokenBucket() = default;
    TokenBucket(double burst, SteadyTime now) : tokens_(static_cast<float>(burst)), last_(now) {}
    bool take(double perSecond, double burst, SteadyTime now);
    // How long until take() would succeed; zero when it would now.
    std::chrono::milliseconds wait(double perSecond, double burst, SteadyTime now) const;

private:
    double refilled(double perSecond, double burst, SteadyTime now) const;

    // float and a time point: this sits in every connection, keep it small.
    float tokens_ = 0;
    SteadyTime last_{};
};

// A token bucket per key, such as new connections per remote address. Keys
// idle long enough for their bucket to be full again are forgotten.
class ConnectionRateLimiter {
public:
    ConnectionRateLimiter(double perSecond, double burst) : perSecond_(perSecond), burst_(burst) {}
    bool allow(const std::string& address, SteadyTime now);
    // How long until allow(key) would succeed, spending nothing; zero when
    // it would now.
    std::chrono::milliseconds wait(const std::string& key, SteadyTime now) const;
    std::size_t trackedAddresses() const { return buckets_.size(); }

private:
    void prune(SteadyTime now);

    double perSecond_;
    double burst_;
    std::unordered_map<std::string, TokenBucket> buckets_;
    std::unordered_map<std::string, SteadyTime> lastSeen_;
};

// Connect requests, the one relayed message that makes a host ask its user.
// Each (requester, target) pair has a small burst and then a slow refill, so
// one peer cannot keep a host's prompt up by asking again and again; each
// requester also has an overall budget, so fresh targets do not multiply it.
// Keys are device IDs, so reconnecting does not reset them.
class ConnectRequestLimiter {
public:
    struct Rates {
        double pairBurst = 5;
        double pairPerSecond = 0.2;
        double requesterBurst = 20;
        double requesterPerSecond = 0.5;
    };
    explicit ConnectRequestLimiter(const Rates& rates);

    // nullopt: allowed (and counted); otherwise how long until the requester
    // may ask this target again.
    std::optional<std::chrono::milliseconds> admit(const std::string& requester,
                                                   const std::string& target, SteadyTime now);
    std::size_t trackedPairs() const { return pairs_.trackedAddresses(); }

private:
    ConnectionRateLimiter pairs_;
    ConnectionRateLimiter requesters_;
};

// Failed registrations per key (device ID and address). After `limit`
// failures inside one window the key is locked; each further lockout doubles,
// up to 15 minutes. A success clears the key.
class FailureThrottle {
public:
    FailureThrottle(int limit, std::chrono::milliseconds firstLockout)
        : limit_(limit), firstLockout_(firstLockout) {}

    bool locked(const std::string& key, SteadyTime now) const;
    void recordFailure(const std::string& key, SteadyTime now);
    void recordSuccess(const std::string& key) { entries_.erase(key); }
    std::size_t trackedKeys() const { return entries_.size(); }

private:
    struct Entry {
        int failures = 0;
        SteadyTime windowStart{};
        SteadyTime lockedUntil{};
        std::chrono::milliseconds nextLockout{};
    };
    void prune(SteadyTime now);

    int limit_;
    std::chrono::milliseconds firstLockout_;
    std::unordered_map<std::string, Entry> entries_;
};

// Events per key in fixed windows, such as new ID bindings per address per
// hour. Keys whose window has passed are forgotten.
class WindowCounter {
public:
    explicit WindowCounter(std::chrono::milliseconds window) : window_(window) {}
    // Events of `key` in its current window.
    int count(const std::string& key, SteadyTime now) const;
    void record(const std::string& key, SteadyTime now);
    std::size_t trackedKeys() const { return entries_.size(); }

private:
    struct Entry {
        int count = 0;
        SteadyTime start{};
    };
    void prune(SteadyTime now);

    std::chrono::milliseconds window_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace pellory::signal
