#include "core/audio/capture_loop.h"

#include "core/audio/capture_accumulator.h"

namespace remote_input {

CaptureLoop::CaptureLoop(CaptureDevice& device, CaptureSleeper& sleeper,
                         const std::atomic<bool>& capturing, PacketSink send)
    : device_(device), sleeper_(sleeper), capturing_(capturing), send_(std::move(send)) {}

void CaptureLoop::run() {
    device_.threadStarted();
    while (capturing_.load()) {
        std::unique_ptr<CaptureStream> stream = device_.open();
        if (!stream) {
            waitBeforeRetry();
            continue;
        }
        captureFrom(*stream);
    }
    device_.threadEnding();
}

void CaptureLoop::waitBeforeRetry() {
    for (int i = 0; i < kRetrySteps && capturing_.load(); ++i) sleeper_.sleep(kRetryStep);
}

void CaptureLoop::captureFrom(CaptureStream& stream) {
    CaptureAccumulator buffer(stream.format());
    CaptureAccumulator::Block block;
    while (capturing_.load()) {
        std::optional<std::size_t> waiting = stream.nextPacketFrames();
        if (!waiting) return;
        if (*waiting == 0) {
            sleeper_.sleep(kIdlePoll);
            continue;
        }
        while (capturing_.load() && *waiting > 0) {
            CapturedPacket packet;
            if (!stream.getBuffer(packet)) return;
            if (packet.frames == 0 || !packet.data) packet.silent = true;
            buffer.append(packet);
            stream.releaseBuffer(packet.frames);
            while (buffer.takeBlock(block)) {
                if (auto encoded = encoder_.ProcessBlock(block)) send_(*encoded);
            }
            waiting = stream.nextPacketFrames();
            if (!waiting) return;
        }
    }
}

}  // namespace remote_input
