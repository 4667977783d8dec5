/*
 * Collects captured audio as interleaved 16-bit stereo at 48 kHz and hands it out in 960-frame
 * blocks. Direct formats are copied as they are. Other formats are converted sample by sample and
 * resampled by stepping to the nearest earlier frame, with position_ carrying the fractional read
 * position from one packet to the next. takeBlock reads from start_ and compacts the vector only
 * once half of it has been consumed.
 */
#include "core/audio/capture_accumulator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace remote_input {

CaptureAccumulator::CaptureAccumulator(const CaptureFormat& format) : format_(format) {
    // A zero rate would make the resampling step zero and the conversion loop endless.
    format_.channels = std::max(format_.channels, 1);
    format_.sampleRate = std::max(format_.sampleRate, 8000);
    samples_.reserve(2 * 1920);
}

void CaptureAccumulator::append(const CapturedPacket& packet) {
    if (format_.direct) {
        appendDirect(packet);
    } else {
        appendConverted(packet);
    }
}

void CaptureAccumulator::appendDirect(const CapturedPacket& packet) {
    // The direct path takes two 16-bit samples per frame, so 480 frames append 960 samples.
    const std::size_t count = 2 * packet.frames;
    const std::size_t old = samples_.size();
    samples_.resize(old + count);
    if (packet.silent || !packet.data) {
        std::fill(samples_.begin() + static_cast<std::ptrdiff_t>(old), samples_.end(), 0);
    } else {
        std::memcpy(samples_.data() + old, packet.data, count * sizeof(std::int16_t));
    }
}

std::int16_t CaptureAccumulator::sampleAt(const std::uint8_t* frame, int channel) const {
    const std::uint8_t* at =
        frame + static_cast<std::size_t>(channel) * (format_.bitsPerSample / 8);
    switch (format_.kind) {
        case CaptureFormat::SampleKind::Float32: {
            float value;
            std::memcpy(&value, at, sizeof value);
            if (std::isnan(value)) return 0;
            value = std::clamp(value, -1.0f, 1.0f);
            // Clamped to [-1, 1] first, so 1.5 gives 32767 and -1.0 gives -32767.
            return static_cast<std::int16_t>(value * 32767.0f);
        }
        case CaptureFormat::SampleKind::Int16: {
            std::int16_t value;
            std::memcpy(&value, at, sizeof value);
            return value;
        }
        case CaptureFormat::SampleKind::Other:
            return 0;
    }
    return 0;
}

void CaptureAccumulator::appendConverted(const CapturedPacket& packet) {
    const bool silent = packet.silent || !packet.data;
    // A 44100 Hz source gives step 0.91875, so some source frames are read twice.
    const double step = static_cast<double>(format_.sampleRate) / 48000.0;
    const std::size_t frameBytes = format_.bytesPerFrame();
    const double frames = static_cast<double>(packet.frames);
    while (position_ < frames) {
        std::int16_t left = 0;
        std::int16_t right = 0;
        if (!silent) {
            const std::uint8_t* frame =
                packet.data + static_cast<std::size_t>(position_) * frameBytes;
            left = sampleAt(frame, 0);
            right = format_.channels >= 2 ? sampleAt(frame, 1) : left;
        }
        samples_.push_back(left);
        samples_.push_back(right);
        position_ += step;
    }
    // The overshoot carries into the next packet: reading on to 480.3 in a 480-frame packet starts
    // the next one at 0.3.
    position_ = std::max(0.0, position_ - frames);
}

bool CaptureAccumulator::takeBlock(Block& block) {
    if (framesWaiting() < AudioPacketEncoder::kFramesPerPacket) return false;
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(start_), block.size(),
                block.begin());
    start_ += block.size();
    if (start_ >= samples_.size() / 2) {
        samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    return true;
}

}  // namespace remote_input
