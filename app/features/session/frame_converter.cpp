#include "features/session/frame_converter.h"

#include "features/session/yuv_to_rgb.h"

#include <utility>

#ifdef __linux__
#include <pthread.h>
#endif

namespace pellory {

FrameConverter::FrameConverter(std::function<void()> ready)
    : ready_(std::move(ready)), thread_([this](std::stop_token stop) { run(stop); }) {}

FrameConverter::~FrameConverter() {
    thread_.request_stop();
    wake_.notify_all();
}

void FrameConverter::submit(const QVideoFrame& frame, Clock::time_point arrivedAt) {
    {
        std::lock_guard lock(mutex_);
        pending_ = frame;
        pendingAt_ = arrivedAt;
    }
    wake_.notify_one();
}

bool FrameConverter::take(QImage& image, std::optional<Clock::time_point>& arrivedAt) {
    std::lock_guard lock(mutex_);
    if (!finished_) return false;
    finished_ = false;
    std::swap(image, done_);
    arrivedAt = image.isNull() ? std::nullopt : std::optional(doneAt_);
    // The image shown until now becomes the next frame's buffer.
    if (!done_.isNull()) spare_ = std::exchange(done_, QImage());
    return true;
}

void FrameConverter::run(std::stop_token stop) {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "frame convert");
#endif
    for (;;) {
        QVideoFrame frame;
        Clock::time_point at;
        QImage image;
        {
            std::unique_lock lock(mutex_);
            if (!wake_.wait(lock, stop, [this] { return pending_.has_value(); })) return;
            frame = std::move(*pending_);
            pending_.reset();
            at = pendingAt_;
            image = std::exchange(spare_, QImage());
        }
        // A buffer still referenced elsewhere (the scene may hold the shown
        // image until its next frame) would be copied on the first write;
        // a fresh one is cheaper.
        if (!image.isDetached()) image = QImage();
        if (!frameToImage(frame, image)) image = QImage();
        frame = QVideoFrame();  // the decoder's buffer goes back before the wait
        {
            std::lock_guard lock(mutex_);
            // An image finished but not taken yet is superseded; its buffer
            // is reused.
            if (!done_.isNull() && spare_.isNull()) spare_ = std::move(done_);
            done_ = std::move(image);
            doneAt_ = at;
            finished_ = true;
        }
        ready_();
    }
}

}  // namespace pellory
