#pragma once

#include <QImage>
#include <QVideoFrame>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace pellory {

// Turns decoded frames into images on a thread of its own, so that the 1080p
// conversion (several milliseconds) does not hold up the thread that draws the
// window. Only the newest frame matters: one submitted while an earlier one
// still waits replaces it, and a finished image not yet taken is replaced by
// the next. Images are reused between frames as long as nobody else still
// holds them, so steady streaming allocates nothing.
class FrameConverter {
public:
    using Clock = std::chrono::steady_clock;

    // `ready` runs on the converter's thread each time a new image can be
    // taken; it must only hand the news over to the owner's thread.
    explicit FrameConverter(std::function<void()> ready);
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    // `arrivedAt` travels with the frame to the image made of it. An invalid
    // frame yields a null image (the stream ended).
    void submit(const QVideoFrame& frame, Clock::time_point arrivedAt);

    // Moves the newest finished image into `image` and gives `image`'s old
    // buffer back for reuse. False when nothing new was finished.
    bool take(QImage& image, std::optional<Clock::time_point>& arrivedAt);

private:
    void run(std::stop_token stop);

    std::function<void()> ready_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::optional<QVideoFrame> pending_;
    Clock::time_point pendingAt_;
    bool finished_ = false;
    QImage done_;
    Clock::time_point doneAt_;
    QImage spare_;
    std::jthread thread_;  // last: stops and joins before the state above goes
};

}  // namespace pellory
