#pragma once

#include <QMetaObject>
#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

namespace pellory::webrtc::gst {

// Carries callbacks from GStreamer's threads to the thread of an owner
// QObject. The owner detaches before it dies; later posts are dropped, so a
// late callback never touches a destroyed object.
class Marshal {
public:
    explicit Marshal(QObject* owner) : owner_(owner) {}

    void post(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        if (!owner_) return;
        QMetaObject::invokeMethod(owner_, std::move(fn), Qt::QueuedConnection);
    }
    void detach() {
        std::lock_guard lock(mutex_);
        owner_ = nullptr;
    }

private:
    std::mutex mutex_;
    QObject* owner_;
};
using MarshalPtr = std::shared_ptr<Marshal>;

}  // namespace pellory::webrtc::gst
