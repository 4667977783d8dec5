/*
 * Connects the capture thread to the platform thread. A CaptureLoop's packets go into a bounded
 * queue under packetLock_, and drainPosted_ keeps at most one drain request outstanding until
 * drain() clears it. start and stop flip capturing_, which the loop and the idle wait both poll to
 * end.
 */
#include "core/audio/audio_capture.h"

#include "core/audio/capture_loop.h"

namespace remote_input {

void AudioPacketQueue::push(const AudioPacketEncoder::Packet& packet) {
    // At capacity 8 the oldest packet is dropped, so a ninth push keeps packets two to nine.
    if (packets_.size() >= kCapacity) packets_.pop_front();
    packets_.push_back(packet);
}

std::vector<AudioPacketEncoder::Packet> AudioPacketQueue::takeAll() {
    std::vector<AudioPacketEncoder::Packet> out(packets_.begin(), packets_.end());
    packets_.clear();
    return out;
}

void ThreadSleeper::sleep(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

AudioCapture::AudioCapture(CaptureDevice* device, CaptureSleeper& sleeper, AudioDrainPoster& poster)
    : device_(device), sleeper_(sleeper), poster_(poster) {}

AudioCapture::~AudioCapture() { stop(); }

void AudioCapture::start() {
    // exchange makes a second start while capturing a no-op.
    if (capturing_.exchange(true)) return;
    // A thread that ended on its own has not been joined yet.
    if (captureThread_.joinable()) captureThread_.join();
    clearQueue();
    captureThread_ = std::thread([this] { threadMain(); });
}

void AudioCapture::stop() {
    capturing_.store(false);
    // Joining from the capture thread itself would throw, so that case only clears the flag.
    if (captureThread_.joinable() && captureThread_.get_id() != std::this_thread::get_id()) {
        captureThread_.join();
    }
    clearQueue();
}

void AudioCapture::clearQueue() {
    std::lock_guard lock(packetLock_);
    packets_.clear();
    drainPosted_.store(false);
}

std::vector<AudioPacketEncoder::Packet> AudioCapture::drain() {
    // Cleared before the lock is taken, so a packet queued during this drain posts a new request
    // instead of waiting unannounced.
    drainPosted_.store(false);
    std::lock_guard lock(packetLock_);
    return packets_.takeAll();
}

void AudioCapture::threadMain() {
    if (!device_) {
        // Nothing to capture from; the thread still runs until stopped so
        // that start and stop behave the same everywhere.
        while (capturing_.load()) sleeper_.sleep(CaptureLoop::kRetryStep);
        return;
    }
    CaptureLoop loop(*device_, sleeper_, capturing_,
                     [this](const AudioPacketEncoder::Packet& packet) { queuePacket(packet); });
    loop.run();
}

void AudioCapture::queuePacket(const AudioPacketEncoder::Packet& packet) {
    {
        std::lock_guard lock(packetLock_);
        packets_.push(packet);
    }
    if (poster_.canPost() && !drainPosted_.exchange(true)) poster_.postDrain();
}

}  // namespace remote_input
