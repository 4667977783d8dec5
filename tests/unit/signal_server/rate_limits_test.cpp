/*
 * Checks the server's rate-limiting helpers, with every timestamp taken as an exact offset from a
 * fixed steady-clock origin, so no test depends on real time. The token bucket is tested for its
 * burst and refill. The connection limiter is tested for keeping each address separate and for
 * forgetting idle ones. The failure throttle is tested for its lockout and the doubling of that
 * lockout, and the window counter for its per-key counts. Each limiter sees time only through the
 * instant passed to each call, so the tests can jump time freely.
 */
#include <gtest/gtest.h>

#include "rate_limits.h"

namespace pellory::signal {
namespace {

using namespace std::chrono_literals;

// Every test measures time from this default-constructed time point, so only the offsets added to
// it matter.
const SteadyTime t0{};

TEST(SignalRateLimits, TokenBucketAllowsBurstThenRate) {
    // The bucket starts full with 3 tokens. With take(10, 3, t), the expectations below fit a rate
    // of 10 tokens per second and a burst of 3: one token takes 100 ms to come back, so 50 ms is
    // not enough and 100 ms is.
    TokenBucket bucket(3, t0);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.take(10, 3, t0)) << i;
    EXPECT_FALSE(bucket.take(10, 3, t0));
    EXPECT_FALSE(bucket.take(10, 3, t0 + 50ms));  // half a token
    EXPECT_TRUE(bucket.take(10, 3, t0 + 100ms));
    EXPECT_FALSE(bucket.take(10, 3, t0 + 100ms));
    // Refill never exceeds the burst.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.take(10, 3, t0 + 100s)) << i;
    // Without the cap, 100 s at 10 per second would add 1000 tokens, but only the three takes
    // above succeed.
    EXPECT_FALSE(bucket.take(10, 3, t0 + 100s));
}

TEST(SignalRateLimits, ConnectionRateIsPerAddress) {
    // Each address gets a bucket with rate 1 per second and burst 2. The first address passes
    // twice at t0 and is refused the third time. The second address still passes at t0, and one
    // second later the first address has one token again.
    ConnectionRateLimiter limiter(1, 2);
    EXPECT_TRUE(limiter.allow("10.0.0.1", t0));
    EXPECT_TRUE(limiter.allow("10.0.0.1", t0));
    EXPECT_FALSE(limiter.allow("10.0.0.1", t0));
    EXPECT_TRUE(limiter.allow("10.0.0.2", t0));
    EXPECT_TRUE(limiter.allow("10.0.0.1", t0 + 1s));
}

TEST(SignalRateLimits, ConnectionRateForgetsIdleAddresses) {
    ConnectionRateLimiter limiter(1, 2);
    // Admits 10,001 distinct keys at t0, and each one spends one of its two tokens.
    for (int i = 0; i < 10'001; ++i) limiter.allow("10.0." + std::to_string(i), t0);
    limiter.allow("10.1.0.0", t0 + 10s);  // prunes those idle long enough to be full again
    // Ten seconds at one token per second is more than enough for a bucket of burst 2 to refill,
    // so none of the 10,001 earlier keys is still counted. Only the address just admitted remains.
    EXPECT_EQ(limiter.trackedAddresses(), 1u);
}

TEST(SignalRateLimits, FailureThrottleLocksAfterLimitAndDoubles) {
    FailureThrottle throttle(3, 1000ms);
    const std::string key = "123456789@10.0.0.1";
    throttle.recordFailure(key, t0);
    throttle.recordFailure(key, t0);
    EXPECT_FALSE(throttle.locked(key, t0));
    throttle.recordFailure(key, t0);
    EXPECT_TRUE(throttle.locked(key, t0 + 999ms));
    EXPECT_FALSE(throttle.locked(key, t0 + 1000ms));
    EXPECT_FALSE(throttle.locked("123456789@10.0.0.2", t0));
    // Three more failures at 1 s reach the limit again, and the second lockout lasts 2 s, so it
    // ends exactly at t0 + 3 s.
    for (int i = 0; i < 3; ++i) throttle.recordFailure(key, t0 + 1s);
    EXPECT_TRUE(throttle.locked(key, t0 + 2999ms));  // second lockout: 2 s
    EXPECT_FALSE(throttle.locked(key, t0 + 3s));
    // A success clears the key's history, so one failure right afterwards is far from the limit of
    // 3 and does not lock.
    throttle.recordSuccess(key);
    throttle.recordFailure(key, t0 + 3s);
    EXPECT_FALSE(throttle.locked(key, t0 + 3s));
}

TEST(SignalRateLimits, FailuresOutsideTheWindowDoNotAddUp) {
    // The limit is 2. Failures at 0 s and 61 s are too far apart to add up, so the window is
    // shorter than 61 s. The failures at 61 s and 62 s do add up and lock the key, so the window
    // is longer than 1 s.
    FailureThrottle throttle(2, 1000ms);
    throttle.recordFailure("k", t0);
    throttle.recordFailure("k", t0 + 61s);
    EXPECT_FALSE(throttle.locked("k", t0 + 61s));
    throttle.recordFailure("k", t0 + 62s);
    EXPECT_TRUE(throttle.locked("k", t0 + 62s));
}

TEST(SignalRateLimits, WindowCounterCountsPerKeyAndStartsAfreshEachWindow) {
    // Hides the file-level t0 with the same default value.
    const SteadyTime t0{};
    WindowCounter counter(std::chrono::hours(1));
    EXPECT_EQ(counter.count("10.0.0.1", t0), 0);
    counter.record("10.0.0.1", t0);
    counter.record("10.0.0.1", t0 + std::chrono::minutes(30));
    counter.record("10.0.0.2", t0 + std::chrono::minutes(30));
    EXPECT_EQ(counter.count("10.0.0.1", t0 + std::chrono::minutes(59)), 2);
    EXPECT_EQ(counter.count("10.0.0.2", t0 + std::chrono::minutes(59)), 1);
    // The window is fixed from its first event, not sliding.
    EXPECT_EQ(counter.count("10.0.0.1", t0 + std::chrono::minutes(60)), 0);
    counter.record("10.0.0.1", t0 + std::chrono::minutes(61));
    EXPECT_EQ(counter.count("10.0.0.1", t0 + std::chrono::minutes(61)), 1);
    EXPECT_EQ(counter.count("10.0.0.2", t0 + std::chrono::minutes(61)), 1);
}

}  // namespace
}  // namespace pellory::signal
