#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/audio/capture_device.h"
#include "core/audio/render_device.h"

namespace remote_input::test {

// One scripted loopback stream: its format and the packets it delivers, in
// order. Between packets it may report "nothing waiting" a number of times.
// When the script ends the stream fails, as a device that went away does.
struct ScriptedStream {
    struct Packet {
        std::vector<std::uint8_t> bytes;
        std::size_t frames = 0;
        bool silent = false;
        int idleBefore = 0;
    };
    CaptureFormat format;
    std::vector<Packet> packets;
};

// A capture device that plays a script: each open() takes the next entry;
// an empty entry fails to open. After the script, `onExhausted` runs (tests
// clear the capture flag there) and open() fails.
class FakeCaptureDevice : public CaptureDevice {
public:
    std::deque<std::optional<ScriptedStream>> script;
    std::function<void()> onExhausted;
    // Read by tests while a capture thread runs.
    std::atomic<int> opens{0};
    std::atomic<int> threadsStarted{0};
    std::atomic<int> threadsEnded{0};
    std::atomic<int> released{0};
    std::atomic<int> idlePolls{0};

    void threadStarted() override { ++threadsStarted; }
    void threadEnding() override { ++threadsEnded; }

    std::unique_ptr<CaptureStream> open() override {
        ++opens;
        if (script.empty()) {
            if (onExhausted) onExhausted();
            return nullptr;
        }
        std::optional<ScriptedStream> next = std::move(script.front());
        script.pop_front();
        if (!next) return nullptr;
        return std::make_unique<Stream>(std::move(*next), *this);
    }

private:
    class Stream : public CaptureStream {
    public:
        Stream(ScriptedStream s, FakeCaptureDevice& device) : s_(std::move(s)), device_(device) {}
        const CaptureFormat& format() const override { return s_.format; }
        std::optional<std::size_t> nextPacketFrames() override {
            if (next_ >= s_.packets.size()) return std::nullopt;
            ScriptedStream::Packet& p = s_.packets[next_];
            if (p.idleBefore > 0) {
                --p.idleBefore;
                ++device_.idlePolls;
                return 0;
            }
            return p.frames;
        }
        bool getBuffer(CapturedPacket& packet) override {
            if (next_ >= s_.packets.size()) return false;
            const ScriptedStream::Packet& p = s_.packets[next_];
            packet.data = p.bytes.empty() ? nullptr : p.bytes.data();
            packet.frames = p.frames;
            packet.silent = p.silent;
            return true;
        }
        void releaseBuffer(std::size_t) override {
            ++device_.released;
            ++next_;
        }

    private:
        ScriptedStream s_;
        std::size_t next_ = 0;
        FakeCaptureDevice& device_;
    };
};

// Records the waits instead of waiting; `onSleep` may act on them.
class FakeSleeper : public CaptureSleeper {
public:
    std::mutex lock;
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void(std::chrono::milliseconds)> onSleep;

    void sleep(std::chrono::milliseconds d) override {
        {
            std::lock_guard g(lock);
            sleeps.push_back(d);
        }
        if (onSleep) onSleep(d);
    }
};

// A render device whose streams report a chosen padding and record writes.
class FakeRenderDevice : public RenderDevice {
public:
    struct Opened {
        std::uint32_t sampleRate;
        std::uint32_t channels;
    };
    std::vector<Opened> opened;
    int closed = 0;
    bool failOpen = false;
    std::uint32_t bufferFrames = 6720;  // 140 ms at 48 kHz
    std::optional<std::uint32_t> padding = 0;
    std::vector<std::vector<std::uint8_t>> writes;

    std::unique_ptr<RenderStream> open(std::uint32_t rate, std::uint32_t channels) override {
        if (failOpen) return nullptr;
        opened.push_back({rate, channels});
        return std::make_unique<Stream>(*this, channels);
    }

private:
    class Stream : public RenderStream {
    public:
        Stream(FakeRenderDevice& d, std::uint32_t channels) : d_(d), channels_(channels) {}
        ~Stream() override { ++d_.closed; }
        std::uint32_t bufferFrames() const override { return d_.bufferFrames; }
        std::optional<std::uint32_t> padding() override { return d_.padding; }
        bool write(const std::uint8_t* data, std::uint32_t frames) override {
            d_.writes.emplace_back(data, data + frames * channels_ * 2);
            return true;
        }

    private:
        FakeRenderDevice& d_;
        std::uint32_t channels_;
    };
};

}  // namespace remote_input::test
