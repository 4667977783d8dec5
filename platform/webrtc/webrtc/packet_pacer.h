#pragma once

#include <cstdint>

namespace pellory::webrtc {

// Spreads packets over time at a given rate so that an encoded frame (a
// keyframe above all) does not leave in one burst: a burst of a few hundred
// kilobytes overflows a slow path's queue and the receiver's socket buffer,
// and everything queued behind it, the next pointer move included, waits.
//
// A packet may leave once the virtual link it is scheduled on is free up to
// `burstUs` ahead of now; the small burst keeps single packets and a frame's
// first packets from waiting at all. Time is passed in (microseconds on one
// monotonic clock); the caller waits the returned time and then sends.
class PacketPacer {
public:
    explicit PacketPacer(std::int64_t burstUs = 5000) : burstUs_(burstUs) {}

    // Bits per second; 0 or less turns pacing off.
    void setRate(std::int64_t bitsPerSecond) { rateBps_ = bitsPerSecond; }
    std::int64_t rate() const { return rateBps_; }

    // How long (microseconds) a packet of `bytes` handed over at `nowUs` waits
    // before it leaves. The packet is booked as sent at nowUs + the wait.
    std::int64_t schedule(std::int64_t nowUs, std::int64_t bytes);

private:
    std::int64_t burstUs_;
    std::int64_t rateBps_ = 0;
    std::int64_t nextFreeUs_ = 0;
    bool started_ = false;
};

}  // namespace pellory::webrtc
