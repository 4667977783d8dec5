#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/audio/audio_packet_encoder.h"
#include "core/audio/capture_device.h"

namespace remote_input {

// The packets waiting for the platform thread, oldest first. When the
// platform thread falls behind, the oldest are lost: late audio is useless.
class AudioPacketQueue {
public:
    static constexpr std::size_t kCapacity = 8;

    void push(const AudioPacketEncoder::Packet& packet);
    std::vector<AudioPacketEncoder::Packet> takeAll();
    void clear() { packets_.clear(); }
    std::size_t size() const { return packets_.size(); }

private:
    std::deque<AudioPacketEncoder::Packet> packets_;
};

// How the capture thread asks the platform thread to drain the queue.
// Called from the capture thread.
class AudioDrainPoster {
public:
    virtual ~AudioDrainPoster() = default;
    // False while a drain cannot be posted yet: the host has no queue of
    // its own and the plug-in does not know its window for the OS's.
    virtual bool canPost() const = 0;
    virtual void postDrain() = 0;
};

// Host-side capture: one capture thread while capturing, the queue it fills
// and the hand-over to the platform thread, which is asked at most once at
// a time (until it drains) to collect the packets.
class AudioCapture {
public:
    // `device` and `sleeper` outlive the object; `device` may be null (no
    // capture on this system: nothing is ever queued).
    AudioCapture(CaptureDevice* device, CaptureSleeper& sleeper, AudioDrainPoster& poster);
    ~AudioCapture();
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // Starts the capture thread unless one runs. Platform thread.
    void start();
    // Stops and joins the capture thread and drops queued packets. Never
    // from the capture thread.
    void stop();
    // The drain on the platform thread: every queued packet, oldest first.
    std::vector<AudioPacketEncoder::Packet> drain();

    bool capturing() const { return capturing_.load(); }

private:
    void threadMain();
    void queuePacket(const AudioPacketEncoder::Packet& packet);
    void clearQueue();

    CaptureDevice* device_;
    CaptureSleeper& sleeper_;
    AudioDrainPoster& poster_;
    std::atomic<bool> capturing_{false};
    std::atomic<bool> drainPosted_{false};
    std::thread captureThread_;
    std::mutex packetLock_;
    AudioPacketQueue packets_;
};

// Real waits for the production capture thread.
class ThreadSleeper : public CaptureSleeper {
public:
    void sleep(std::chrono::milliseconds duration) override;
};

}  // namespace remote_input
